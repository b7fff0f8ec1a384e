/*
 * Checks how trace lines are formatted, filtered, kept and routed. Format, Write and the exported
 * trace function take a va_list, so three small variadic helpers stand between them and the tests.
 * The format tests compare finished text with literals, or with the C library where the digits are
 * the library's own. The sink tests follow a line from the level filter to the writer callback and
 * the list of kept lines. The export test resolves the function through a host and then looks at
 * which of two live hosts received the line.
 */
#include "framework/trace_sink.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "framework/host.h"
#include "host/host_object.h"

namespace {

// The compiler does not check arguments against the format here, so each row must pass exactly the
// type its directive reads: an L suffix for %ld, a size_t for %zu, a HostError for %terr.
std::string Fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = framework::TraceSink::Format(format, args);
  va_end(args);
  return out;
}

// The text is produced while the table is being built, so all rows have been formatted before the
// first one is compared.
struct FormatCase {
  const char* name;
  std::string actual;
  const char* expected;
};

TEST(TraceFormatTest, Directives) {
  const int kNegative = -42;
  // %terr is the sink's own directive: it prints the error's name and its code as eight hex
  // digits, or the code alone when the name is unknown. An unknown directive stays as written and
  // takes no argument, so "%q %d" with 1 gives "%q 1". %hd keeps the low 16 bits: 70000 - 65536 =
  // 4464.
  const FormatCase cases[] = {
      {"plain", Fmt("pop3\tSending pseudo stop"), "pop3\tSending pseudo stop"},
      {"int", Fmt("count is %d", 3), "count is 3"},
      {"negative", Fmt("%d", kNegative), "-42"},
      {"i", Fmt("%i", 17), "17"},
      {"width", Fmt("[%5d]", 42), "[   42]"},
      {"leftAligned", Fmt("[%-5d]", 42), "[42   ]"},
      {"zeroPadded", Fmt("[%05d]", -42), "[-0042]"},
      {"unsigned", Fmt("%u", 0xffffffffu), "4294967295"},
      {"hex8", Fmt("status = 0x%08x", 0xa8bdd659u), "status = 0xa8bdd659"},
      {"hex8Small", Fmt("%08x", 0x1cu), "0000001c"},
      {"upperHex", Fmt("%X", 0xabcu), "ABC"},
      {"alternate", Fmt("%#x", 255u), "0xff"},
      {"octal", Fmt("%o", 8u), "10"},
      {"string", Fmt("exception: %s", "bad_alloc"), "exception: bad_alloc"},
      {"nullString", Fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
      {"precision", Fmt("%.3s", "abcdef"), "abc"},
      {"starWidth", Fmt("[%*d]", 4, 7), "[   7]"},
      {"starPrecision", Fmt("%.*s", 2, "abcdef"), "ab"},
      {"char", Fmt("%c%c", 'o', 'k'), "ok"},
      {"percent", Fmt("100%%"), "100%"},
      {"long", Fmt("%ld", -5L), "-5"},
      {"longLong", Fmt("%lld", 1234567890123LL), "1234567890123"},
      {"unsignedLongLong", Fmt("%llu", 18446744073709551615ULL), "18446744073709551615"},
      {"size", Fmt("%zu", static_cast<size_t>(99)), "99"},
      {"short", Fmt("%hd", 70000), "4464"},
      {"terr", Fmt("[%terr]", ERR_NO_MEMORY), "[ERR_NO_MEMORY (0x80000041)]"},
      {"terrOk", Fmt("%terr", ERR_OK), "ERR_OK (0x00000000)"},
      {"terrOutOfRange", Fmt("%terr", ERR_OUT_OF_RANGE), "ERR_OUT_OF_RANGE (0x80064001)"},
      {"terrUnknown", Fmt("%terr", static_cast<HostError>(0x80001234u)), "(0x80001234)"},
      {"terrThenInt", Fmt("%terr %d", ERR_NOT_FOUND, 5), "ERR_NOT_FOUND (0x800000c5) 5"},
      {"mixed", Fmt("%s=%d/%08x", "n", 2, 3u), "n=2/00000003"},
      {"unknownConversion", Fmt("%q %d", 1), "%q 1"},
      {"trailingPercent", Fmt("end %"), "end %"},
      {"unfinished", Fmt("end %08"), "end %08"},
      {"float", Fmt("%.2f", 1.5), "1.50"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// One row per piece of a conversion: flags, width, precision, length
// modifiers and each conversion letter, with the edges the formatter keeps
// (a null string, %% and directives it does not know or that end early).
TEST(TraceFormatTest, EachPartOfAConversion) {
  // Some rows worked out: %hhd of 300 keeps 8 bits, 300 - 256 = 44; %6.3x of 10 first becomes 00a
  // and is then padded to six; a star width of -4 means left-aligned in 4. 0.25 is exact in binary
  // and lies halfway, so %.1F rounds to the even digit, 0.2. A star takes its argument even before
  // an unknown letter: "%*q %d" with 3 and 4 prints the 4.
  const FormatCase cases[] = {
      // flags
      {"plus", Fmt("%+d", 5), "+5"},
      {"space", Fmt("[% d]", 5), "[ 5]"},
      {"minusAndPlus", Fmt("[%-+4d]", 5), "[+5  ]"},
      {"alternateOctal", Fmt("%#o", 8u), "010"},
      {"alternateUpperHex", Fmt("%#X", 255u), "0XFF"},
      {"zeroUnsigned", Fmt("%06u", 42u), "000042"},
      {"allFlagsOnce", Fmt("[%-+ #05x]", 26u), "[0x1a ]"},
      // width
      {"stringWidth", Fmt("[%4s]", "ab"), "[  ab]"},
      {"stringLeft", Fmt("[%-4s]", "ab"), "[ab  ]"},
      {"charWidth", Fmt("[%3c]", 'x'), "[  x]"},
      {"starNegativeWidth", Fmt("[%*d]", -4, 7), "[7   ]"},
      {"starWidthAndFlag", Fmt("[%0*d]", 4, 7), "[0007]"},
      // precision
      {"intPrecision", Fmt("%.3d", 7), "007"},
      {"zeroPrecisionZero", Fmt("[%.0d]", 0), "[]"},
      {"dotAlone", Fmt("[%.d]", 0), "[]"},
      {"widthAndPrecision", Fmt("[%6.3x]", 10u), "[   00a]"},
      {"floatWidthPrecision", Fmt("[%7.2f]", 3.14159), "[   3.14]"},
      {"starBoth", Fmt("[%*.*s]", 5, 2, "abcdef"), "[   ab]"},
      // length modifiers
      {"charSigned", Fmt("%hhd", 300), "44"},
      {"charUnsigned", Fmt("%hhu", 257), "1"},
      {"charHex", Fmt("%hhx", 0x1ff), "ff"},
      {"shortUnsigned", Fmt("%hu", 65537), "1"},
      {"shortHex", Fmt("%hx", 0x12345), "2345"},
      {"longUnsigned", Fmt("%lu", 4000000000UL), "4000000000"},
      {"longHex", Fmt("%lx", 0xabcdUL), "abcd"},
      {"longLongHex", Fmt("%llx", 0x123456789abcULL), "123456789abc"},
      {"longLongNegative", Fmt("%lli", -1234567890123LL), "-1234567890123"},
      {"sizeSigned", Fmt("%zd", static_cast<ptrdiff_t>(-3)), "-3"},
      {"sizeHex", Fmt("%zx", static_cast<size_t>(255)), "ff"},
      {"ptrdiffSigned", Fmt("%td", static_cast<ptrdiff_t>(-7)), "-7"},
      {"ptrdiffUnsigned", Fmt("%tu", static_cast<size_t>(7)), "7"},
      {"maxSigned", Fmt("%jd", static_cast<intmax_t>(-9)), "-9"},
      {"maxUnsigned", Fmt("%ju", static_cast<uintmax_t>(9)), "9"},
      {"longChar", Fmt("%lc", 'x'), "x"},
      {"longDouble", Fmt("%.1Lf", 2.5L), "2.5"},
      {"longFloatIsDouble", Fmt("%.1lf", 2.5), "2.5"},
      // conversions
      {"unsignedOfNegative", Fmt("%u", -1), "4294967295"},
      {"octalWide", Fmt("%lo", 64UL), "100"},
      {"upperFloat", Fmt("%.1F", 0.25), "0.2"},
      // %s with null
      {"nullWidth", Fmt("[%8s]", static_cast<const char*>(nullptr)), "[  (null)]"},
      {"nullPrecision", Fmt("%.3s", static_cast<const char*>(nullptr)), "(nu"},
      // %%
      {"percentOnly", Fmt("%%"), "%"},
      {"percentBetween", Fmt("%d%%%d", 1, 2), "1%2"},
      {"percentAfterWidth", Fmt("%5% %d", 3), "%5% 3"},
      // unknown conversions stand as written
      {"unknownWithFlags", Fmt("%-08.3q %d", 9), "%-08.3q 9"},
      {"unknownAfterLength", Fmt("%lk %d", 9), "%lk 9"},
      {"unknownTakesStarWidth", Fmt("%*q %d", 3, 4), "%*q 4"},
      // a directive cut short by the end of the format
      {"endAfterFlag", Fmt("ab%-"), "ab%-"},
      {"endAfterDot", Fmt("ab%5."), "ab%5."},
      {"endAfterLength", Fmt("ab%ll"), "ab%ll"},
      {"endAfterText", Fmt("%d and %", 1), "1 and %"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Floating-point conversions are handed to the C library as they stand;
// their digits are the library's.
TEST(TraceFormatTest, FloatingConversionsMatchTheLibrary) {
  struct FloatCase {
    const char* format;
    double value;
  };
  const FloatCase cases[] = {
      {"%e", 12345.678}, {"%E", 0.00012}, {"%g", 0.0001},  {"%G", 1e-10},
      {"%a", 1.0},       {"%A", 0.5},     {"%+.3e", -2.5}, {"%10.4g", 3.14159},
  };
  for (const FloatCase& c : cases) {
    // 64 bytes hold the longest result of these rows; a row with a large width or precision would
    // need a bigger buffer, since snprintf cuts its output and the comparison would then fail.
    char expected[64];
    std::snprintf(expected, sizeof(expected), c.format, c.value);
    EXPECT_EQ(Fmt(c.format, c.value), expected) << c.format;
  }
}

// The text behind the pointer is not read. The expected value comes from the formatter's own %p,
// because the look of a printed pointer differs between platforms.
TEST(TraceFormatTest, WideStringShowsItsPointer) {
  const wchar_t* wide = L"w";
  EXPECT_EQ(Fmt("%ls", wide), Fmt("%p", static_cast<const void*>(wide)));
}

// Precision and width can come from the format or from a star argument, and both ways have to be
// bounded, or one trace line could ask for a gigabyte. The negative star width stands for left
// alignment in 1 << 30 columns, so the bound must hold after the sign is dropped. Only an upper
// bound is checked, not the exact clamp.
TEST(TraceFormatTest, HugePrecisionIsClamped) {
  EXPECT_LE(Fmt("%.999999999d", 1).size(), 5000u);
  EXPECT_LE(Fmt("%.*d", 1 << 30, 1).size(), 5000u);
  EXPECT_LE(Fmt("%*d", -(1 << 30), 1).size(), 5000u);
}

// The form of %p is up to the platform, so the test asks only that something is printed.
TEST(TraceFormatTest, PointerIsPrinted) {
  int x = 0;
  EXPECT_FALSE(Fmt("%p", static_cast<void*>(&x)).empty());
}

// %n would store a count through its argument. Here it prints nothing, the text after it goes on,
// and target keeps its 77.
TEST(TraceFormatTest, WriteBackDirectiveIsRefused) {
  int target = 77;
  EXPECT_EQ(Fmt("ab%ncd", &target), "abcd");
  EXPECT_EQ(target, 77);
}

// The same bound for a width written as digits in the format; the star form is covered with the
// precisions.
TEST(TraceFormatTest, HugeWidthIsClamped) { EXPECT_LE(Fmt("%999999999d", 1).size(), 5000u); }

// format has to stay the last named parameter, since va_start begins behind it, and it may not be
// a reference; sink can be one because it comes earlier.
HostError WriteThrough(framework::TraceSink& sink, HostObject* object, uint32_t level,
                       const char* format, ...) {
  va_list args;
  va_start(args, format);
  const HostError rc = sink.Write(object, level, format, args);
  va_end(args);
  return rc;
}

TEST(TraceSinkTest, LevelFilterWriterAndKeptLines) {
  framework::TraceSink sink;
  std::vector<std::string> written;
  // The writer stores copies of the text, so they can be compared after ClearLines has emptied the
  // sink's own list.
  sink.SetWriter([&](const framework::TraceLine& line) { written.push_back(line.text); });
  // The maximum is inclusive: 400 and 200 pass, 500 does not.
  sink.SetMaxLevel(400);
  EXPECT_EQ(WriteThrough(sink, nullptr, 400, "kept %d", 1), ERR_OK);
  // A line dropped by its level still answers ERR_OK, so the caller cannot tell it from one that
  // was kept.
  EXPECT_EQ(WriteThrough(sink, nullptr, 500, "dropped %d", 2), ERR_OK);
  EXPECT_EQ(WriteThrough(sink, nullptr, 200, "kept %d", 3), ERR_OK);
  // Level 200 passes the filter, so the error comes from the null format. Nothing is kept or
  // written for it, as the two lines counted next show.
  EXPECT_EQ(WriteThrough(sink, nullptr, 200, nullptr), ERR_BAD_POINTER);
  ASSERT_EQ(sink.Lines().size(), 2u);
  EXPECT_EQ(sink.Lines()[0].text, "kept 1");
  EXPECT_EQ(sink.Lines()[0].level, 400u);
  EXPECT_EQ(sink.Lines()[1].text, "kept 3");
  EXPECT_EQ(written, (std::vector<std::string>{"kept 1", "kept 3"}));
  sink.ClearLines();
  // Keeping lines and writing them are separate: with keeping off, the list stays empty while the
  // writer still gets its third line.
  sink.SetKeepLines(false);
  WriteThrough(sink, nullptr, 100, "not kept");
  EXPECT_TRUE(sink.Lines().empty());
  EXPECT_EQ(written.size(), 3u);
}

// The counterpart of WriteThrough for the exported function, which takes no sink and has to find
// the host by itself.
HostError CallTrace(HostTraceFunction trace, HostObject* object, uint32_t level, const char* format,
                    ...) {
  va_list args;
  va_start(args, format);
  const HostError rc = trace(object, level, format, args);
  va_end(args);
  return rc;
}

// The export reaches the host that owns the object named; lines without an
// object go to the newest host.
TEST(TraceSinkTest, ExportRoutesToTheObjectsHost) {
  framework::Host first;
  // Built second, so it is the newest host, and on the heap so that it can be destroyed before the
  // first.
  auto second = std::make_unique<framework::Host>();
  HostFunction function = nullptr;
  // Stops the test on failure, because the calls below go through this pointer.
  ASSERT_EQ(host::ResolveExport(first.Root(), &function, EXPORT_TRACE), ERR_OK);
  // Exports come back as a generic function pointer and must be cast to their real type before the
  // call.
  auto trace = reinterpret_cast<HostTraceFunction>(function);
  // Made by the older host on purpose: were the object ignored, its line would land in the newest
  // host.
  HostObject* object = first.NewObject(nullptr, 0);
  EXPECT_EQ(CallTrace(trace, object, 300, "on first %terr", ERR_BAD_PARAMETER), ERR_OK);
  EXPECT_EQ(CallTrace(trace, nullptr, 500, "no object"), ERR_OK);
  ASSERT_EQ(first.Trace().Lines().size(), 1u);
  EXPECT_EQ(first.Trace().Lines()[0].text, "on first ERR_BAD_PARAMETER (0x8000004b)");
  EXPECT_EQ(first.Trace().Lines()[0].object, object);
  ASSERT_EQ(second->Trace().Lines().size(), 1u);
  EXPECT_EQ(second->Trace().Lines()[0].text, "no object");
  // With the second host gone, the first is the newest again and receives lines that name no
  // object.
  second.reset();
  EXPECT_EQ(CallTrace(trace, nullptr, 500, "now first"), ERR_OK);
  EXPECT_EQ(first.Trace().Lines().back().text, "now first");
}

// A code without a known name is shown as hex only, padded to eight digits, so 1 becomes
// (0x00000001).
TEST(TraceSinkTest, ErrorNames) {
  EXPECT_EQ(framework::TraceSink::ErrorName(ERR_TYPE_MISMATCH), "ERR_TYPE_MISMATCH (0x8000005d)");
  EXPECT_EQ(framework::TraceSink::ErrorName(1), "(0x00000001)");
}

}  // namespace
