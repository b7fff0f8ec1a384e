#include "framework/trace_sink.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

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
  if (needed < 0) {
    return;
  }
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
constexpr long kMaxWidth = 4096;

long Clamp(long value) { return value < 0 ? 0 : std::min(value, kMaxWidth); }

// A width or precision written in digits at *p, clamped; *p moves past them.
long ReadNumber(const char*& p) {
  long value = 0;
  for (; IsDigit(*p); ++p) {
    if (value <= kMaxWidth) {
      value = value * 10 + (*p - '0');
    }
  }
  return Clamp(value);
}

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrdiff, kLongDouble };

// The length modifier at *p; *p moves past it.
Length ReadLength(const char*& p) {
  struct Modifier {
    const char* text;
    Length length;
  };
  // Two-letter modifiers before their one-letter prefixes.
  static constexpr Modifier kModifiers[] = {
      {"hh", Length::kChar},   {"ll", Length::kLongLong},  {"h", Length::kShort},
      {"l", Length::kLong},    {"z", Length::kSize},       {"j", Length::kMax},
      {"t", Length::kPtrdiff}, {"L", Length::kLongDouble},
  };
  for (const Modifier& modifier : kModifiers) {
    const size_t size = std::strlen(modifier.text);
    if (std::strncmp(p, modifier.text, size) == 0) {
      p += size;
      return modifier.length;
    }
  }
  return Length::kNone;
}

// One conversion: %[flags][width][.precision][length]letter.
struct Conversion {
  // "%" with the flags, width and precision, as handed to snprintf; a star
  // width or precision is written out as the number its argument gave.
  std::string prefix;
  Length length = Length::kNone;
  char letter = '\0';  // '\0': the format ended inside the conversion
};

// Parses the conversion whose '%' is at `start`, taking star widths and
// precisions from `args`. Gives where the conversion ends.
const char* ParseConversion(const char* start, va_list* args, Conversion* c) {
  const char* p = start + 1;
  c->prefix = "%";
  while (IsFlag(*p)) {
    c->prefix += *p++;
  }
  if (*p == '*') {
    ++p;
    long width = va_arg(*args, int);
    if (width < 0) {  // a negative star width left-aligns
      c->prefix += '-';
      width = -width;
    }
    c->prefix += std::to_string(Clamp(width));
  } else {
    const long width = ReadNumber(p);
    if (width > 0) {
      c->prefix += std::to_string(width);
    }
  }
  if (*p == '.') {
    ++p;
    long precision = 0;
    if (*p == '*') {
      ++p;
      precision = Clamp(va_arg(*args, int));
    } else {
      precision = ReadNumber(p);
    }
    c->prefix += '.' + std::to_string(precision);
  }
  c->length = ReadLength(p);
  c->letter = *p;
  return *p == '\0' ? p : p + 1;
}

// %d and %i: the argument at the type the length names.
void FormatSigned(std::string& out, const std::string& prefix, Length length, va_list* args) {
  switch (length) {
    case Length::kLong:
      AppendFormatted(out, (prefix + "ld").c_str(), va_arg(*args, long));
      break;
    case Length::kLongLong:
      AppendFormatted(out, (prefix + "lld").c_str(), va_arg(*args, long long));
      break;
    case Length::kSize:
    case Length::kPtrdiff:
      AppendFormatted(out, (prefix + "td").c_str(), va_arg(*args, ptrdiff_t));
      break;
    case Length::kMax:
      AppendFormatted(out, (prefix + "jd").c_str(), va_arg(*args, intmax_t));
      break;
    case Length::kChar:
      AppendFormatted(out, (prefix + "d").c_str(), static_cast<signed char>(va_arg(*args, int)));
      break;
    case Length::kShort:
      AppendFormatted(out, (prefix + "d").c_str(), static_cast<short>(va_arg(*args, int)));
      break;
    default:
      AppendFormatted(out, (prefix + "d").c_str(), va_arg(*args, int));
      break;
  }
}

// %u, %x, %X and %o: the argument at the unsigned type the length names.
void FormatUnsigned(std::string& out, const std::string& prefix, Length length, char letter,
                    va_list* args) {
  switch (length) {
    case Length::kLong:
      AppendFormatted(out, (prefix + "l" + letter).c_str(), va_arg(*args, unsigned long));
      break;
    case Length::kLongLong:
      AppendFormatted(out, (prefix + "ll" + letter).c_str(), va_arg(*args, unsigned long long));
      break;
    case Length::kSize:
    case Length::kPtrdiff:
      AppendFormatted(out, (prefix + "z" + letter).c_str(), va_arg(*args, size_t));
      break;
    case Length::kMax:
      AppendFormatted(out, (prefix + "j" + letter).c_str(), va_arg(*args, uintmax_t));
      break;
    case Length::kChar:
      AppendFormatted(out, (prefix + letter).c_str(),
                      static_cast<unsigned>(static_cast<unsigned char>(va_arg(*args, int))));
      break;
    case Length::kShort:
      AppendFormatted(out, (prefix + letter).c_str(),
                      static_cast<unsigned>(static_cast<unsigned short>(va_arg(*args, int))));
      break;
    default:
      AppendFormatted(out, (prefix + letter).c_str(), va_arg(*args, unsigned));
      break;
  }
}

// %s: a null string shows as "(null)"; a wide one (%ls, not used by the
// plug-in) shows its pointer only.
void FormatString(std::string& out, const std::string& prefix, Length length, va_list* args) {
  if (length == Length::kLong) {
    AppendFormatted(out, "%p", va_arg(*args, const void*));
    return;
  }
  const char* text = va_arg(*args, const char*);
  AppendFormatted(out, (prefix + "s").c_str(), text == nullptr ? "(null)" : text);
}

// One argument formatted as `c` says. A letter that is no conversion is
// written as it stands (`written`), taking no argument; %n takes its
// argument and writes nothing.
void FormatArgument(std::string& out, const Conversion& c, std::string_view written,
                    va_list* args) {
  switch (c.letter) {
    case 'd':
    case 'i':
      FormatSigned(out, c.prefix, c.length, args);
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      FormatUnsigned(out, c.prefix, c.length, c.letter, args);
      break;
    case 'c':
      AppendFormatted(out, (c.prefix + "c").c_str(), va_arg(*args, int));
      break;
    case 's':
      FormatString(out, c.prefix, c.length, args);
      break;
    case 'p':
      AppendFormatted(out, (c.prefix + "p").c_str(), va_arg(*args, void*));
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (c.length == Length::kLongDouble) {
        AppendFormatted(out, (c.prefix + "L" + c.letter).c_str(), va_arg(*args, long double));
      } else {
        AppendFormatted(out, (c.prefix + c.letter).c_str(), va_arg(*args, double));
      }
      break;
    case 'n':
      (void)va_arg(*args, void*);
      break;
    default:
      out.append(written);
      break;
  }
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
  if (format == nullptr) {
    return ERR_BAD_POINTER;
  }
  std::function<void(const TraceLine&)> writer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (level > maxLevel_) {
      return ERR_OK;
    }
    writer = writer_;
  }
  try {
    TraceLine line{object, level, Format(format, args)};
    {
      // Kept before the writer sees it: whatever the writer sets off comes
      // after this line in Lines().
      std::lock_guard<std::mutex> lock(mutex_);
      if (keep_) {
        lines_.push_back(line);
      }
    }
    // The writer runs outside the lock so that it may trace itself.
    if (writer) {
      writer(line);
    }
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

// Text runs are copied; each directive is parsed, then its argument taken
// at the type its length modifier names and handed to snprintf, so the
// argument list is consumed exactly as a printf would. %% is a percent sign,
// %terr a host error code (see ErrorName); a directive cut short by the end
// of the format stands as written.
std::string TraceSink::Format(const char* format, va_list args) {
  std::string out;
  if (format == nullptr) {
    return out;
  }
  va_list ap;
  va_copy(ap, args);
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      const size_t run = next == nullptr ? std::strlen(p) : static_cast<size_t>(next - p);
      out.append(p, run);
      p += run;
    } else if (p[1] == '%') {
      out += '%';
      p += 2;
    } else if (std::strncmp(p + 1, "terr", 4) == 0) {
      out += ErrorName(static_cast<HostError>(va_arg(ap, int)));
      p += 5;
    } else {
      Conversion conversion;
      const char* end = ParseConversion(p, &ap, &conversion);
      if (conversion.letter == '\0') {
        out.append(p);
        break;
      }
      FormatArgument(out, conversion, std::string_view(p, static_cast<size_t>(end - p)), &ap);
      p = end;
    }
  }
  va_end(ap);
  return out;
}

}  // namespace framework
