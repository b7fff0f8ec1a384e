#include "framework/trace_sink.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace framework {

namespace {

struct ErrorNameEntry {
  HostError code;
  const char* name;
};

constexpr ErrorNameEntry kErrorNames[] = {
    {ERR_OK, "ERR_OK"},
    {ERR_UNEXPECTED, "ERR_UNEXPECTED"},
    {ERR_NO_MEMORY, "ERR_NO_MEMORY"},
    {ERR_NOT_IMPLEMENTED, "ERR_NOT_IMPLEMENTED"},
    {ERR_BAD_PARAMETER, "ERR_BAD_PARAMETER"},
    {ERR_TYPE_MISMATCH, "ERR_TYPE_MISMATCH"},
    {ERR_NOT_SUPPORTED, "ERR_NOT_SUPPORTED"},
    {ERR_INTERNAL, "ERR_INTERNAL"},
    {ERR_NOT_AVAILABLE, "ERR_NOT_AVAILABLE"},
    {ERR_NOT_FOUND, "ERR_NOT_FOUND"},
    {ERR_BAD_POINTER, "ERR_BAD_POINTER"},
    {ERR_OUT_OF_RANGE, "ERR_OUT_OF_RANGE"},
};

// Appends snprintf(spec, value) to `out`.
template <typename T>
void AppendFormatted(std::string& out, const char* spec, T value) {
  char small[128];
  const int needed = std::snprintf(small, sizeof(small), spec, value);
  if (needed < 0) return;
  if (static_cast<size_t>(needed) < sizeof(small)) {
    out.append(small, static_cast<size_t>(needed));
    return;
  }
  std::string big(static_cast<size_t>(needed) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec, value);
  out.append(big.data(), static_cast<size_t>(needed));
}

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Largest width or precision accepted; larger values are clamped so that a
// hostile format cannot make the sink allocate without bound.
constexpr int kMaxWidth = 4096;

int ClampWidth(long value) {
  if (value < 0) return 0;
  return value > kMaxWidth ? kMaxWidth : static_cast<int>(value);
}

}  // namespace

void TraceSink::SetMaxLevel(uint32_t maxLevel) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxLevel_ = maxLevel;
}

void TraceSink::SetWriter(std::function<void(const TraceLine&)> writer) {
  std::lock_guard<std::mutex> lock(mutex_);
  writer_ = std::move(writer);
}

void TraceSink::SetKeepLines(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keep_ = keep;
}

std::vector<TraceLine> TraceSink::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void TraceSink::ClearLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

HostError TraceSink::Write(HostObject* object, uint32_t level, const char* format, va_list args) {
  if (format == nullptr) return ERR_BAD_POINTER;
  std::function<void(const TraceLine&)> writer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (level > maxLevel_) return ERR_OK;
    writer = writer_;
  }
  try {
    TraceLine line{object, level, Format(format, args)};
    {
      // Kept before the writer sees it: whatever the writer sets off comes
      // after this line in Lines().
      std::lock_guard<std::mutex> lock(mutex_);
      if (keep_) lines_.push_back(line);
    }
    // The writer runs outside the lock so that it may trace itself.
    if (writer) writer(line);
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

std::string TraceSink::ErrorName(HostError code) {
  std::string out;
  for (const ErrorNameEntry& entry : kErrorNames) {
    if (entry.code == code) {
      out = entry.name;
      out += ' ';
      break;
    }
  }
  char hex[16];
  std::snprintf(hex, sizeof(hex), "(0x%08x)", static_cast<unsigned>(code));
  out += hex;
  return out;
}

// A directive is %[flags][width][.precision][length]conversion, or %terr.
// Each is handed to snprintf with its own argument taken at the type its
// length modifier names, so the argument list is consumed exactly as a
// printf would. %n is refused (its argument is consumed, nothing written).
std::string TraceSink::Format(const char* format, va_list args) {
  std::string out;
  if (format == nullptr) return out;
  va_list ap;
  va_copy(ap, args);
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      const size_t run = next == nullptr ? std::strlen(p) : static_cast<size_t>(next - p);
      out.append(p, run);
      p += run;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    if (std::strncmp(p, "terr", 4) == 0) {
      out += ErrorName(static_cast<HostError>(va_arg(ap, int)));
      p += 4;
      continue;
    }
    std::string spec = "%";
    while (IsFlag(*p)) spec += *p++;
    if (*p == '*') {
      ++p;
      int width = va_arg(ap, int);
      if (width < 0) {
        spec += '-';
        width = -width;
      }
      spec += std::to_string(ClampWidth(width));
    } else {
      long width = 0;
      for (; IsDigit(*p); ++p) {
        if (width <= kMaxWidth) width = width * 10 + (*p - '0');
      }
      if (width > 0) spec += std::to_string(ClampWidth(width));
    }
    if (*p == '.') {
      ++p;
      spec += '.';
      if (*p == '*') {
        ++p;
        const int precision = va_arg(ap, int);
        spec += std::to_string(ClampWidth(precision));
      } else {
        long precision = 0;
        for (; IsDigit(*p); ++p) {
          if (precision <= kMaxWidth) precision = precision * 10 + (*p - '0');
        }
        spec += std::to_string(ClampWidth(precision));
      }
    }
    enum class Length {
      kNone,
      kChar,
      kShort,
      kLong,
      kLongLong,
      kSize,
      kMax,
      kPtrdiff,
      kLongDouble
    };
    Length length = Length::kNone;
    if (p[0] == 'h' && p[1] == 'h') {
      length = Length::kChar;
      p += 2;
    } else if (p[0] == 'h') {
      length = Length::kShort;
      ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
      length = Length::kLongLong;
      p += 2;
    } else if (p[0] == 'l') {
      length = Length::kLong;
      ++p;
    } else if (p[0] == 'z') {
      length = Length::kSize;
      ++p;
    } else if (p[0] == 'j') {
      length = Length::kMax;
      ++p;
    } else if (p[0] == 't') {
      length = Length::kPtrdiff;
      ++p;
    } else if (p[0] == 'L') {
      length = Length::kLongDouble;
      ++p;
    }
    const char conversion = *p;
    if (conversion == '\0') {
      out.append(start);  // an unfinished directive stands as written
      break;
    }
    ++p;
    switch (conversion) {
      case 'd':
      case 'i': {
        switch (length) {
          case Length::kLong:
            AppendFormatted(out, (spec + "ld").c_str(), va_arg(ap, long));
            break;
          case Length::kLongLong:
            AppendFormatted(out, (spec + "lld").c_str(), va_arg(ap, long long));
            break;
          case Length::kSize:
          case Length::kPtrdiff:
            AppendFormatted(out, (spec + "td").c_str(), va_arg(ap, ptrdiff_t));
            break;
          case Length::kMax:
            AppendFormatted(out, (spec + "jd").c_str(), va_arg(ap, intmax_t));
            break;
          case Length::kChar:
            AppendFormatted(out, (spec + "d").c_str(), static_cast<signed char>(va_arg(ap, int)));
            break;
          case Length::kShort:
            AppendFormatted(out, (spec + "d").c_str(), static_cast<short>(va_arg(ap, int)));
            break;
          default:
            AppendFormatted(out, (spec + "d").c_str(), va_arg(ap, int));
            break;
        }
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        const std::string c(1, conversion);
        switch (length) {
          case Length::kLong:
            AppendFormatted(out, (spec + "l" + c).c_str(), va_arg(ap, unsigned long));
            break;
          case Length::kLongLong:
            AppendFormatted(out, (spec + "ll" + c).c_str(), va_arg(ap, unsigned long long));
            break;
          case Length::kSize:
          case Length::kPtrdiff:
            AppendFormatted(out, (spec + "z" + c).c_str(), va_arg(ap, size_t));
            break;
          case Length::kMax:
            AppendFormatted(out, (spec + "j" + c).c_str(), va_arg(ap, uintmax_t));
            break;
          case Length::kChar:
            AppendFormatted(out, (spec + c).c_str(),
                            static_cast<unsigned>(static_cast<unsigned char>(va_arg(ap, int))));
            break;
          case Length::kShort:
            AppendFormatted(out, (spec + c).c_str(),
                            static_cast<unsigned>(static_cast<unsigned short>(va_arg(ap, int))));
            break;
          default:
            AppendFormatted(out, (spec + c).c_str(), va_arg(ap, unsigned));
            break;
        }
        break;
      }
      case 'c':
        AppendFormatted(out, (spec + "c").c_str(), va_arg(ap, int));
        break;
      case 's': {
        if (length == Length::kLong) {
          // Wide strings are not used by the plug-in; show the pointer only.
          const void* wide = va_arg(ap, const void*);
          AppendFormatted(out, "%p", wide);
          break;
        }
        const char* text = va_arg(ap, const char*);
        AppendFormatted(out, (spec + "s").c_str(), text == nullptr ? "(null)" : text);
        break;
      }
      case 'p':
        AppendFormatted(out, (spec + "p").c_str(), va_arg(ap, void*));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        const std::string c(1, conversion);
        if (length == Length::kLongDouble) {
          AppendFormatted(out, (spec + "L" + c).c_str(), va_arg(ap, long double));
        } else {
          AppendFormatted(out, (spec + c).c_str(), va_arg(ap, double));
        }
        break;
      }
      case 'n':
        (void)va_arg(ap, void*);
        break;
      default:
        // Unknown conversion: written as it stands, no argument consumed.
        out.append(start, static_cast<size_t>(p - start));
        break;
    }
  }
  va_end(ap);
  return out;
}

}  // namespace framework
