#include "framework/trace_sink.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <memory>
#include <string>

#include "framework/host.h"
#include "host/host_object.h"

namespace {

std::string Fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = framework::TraceSink::Format(format, args);
  va_end(args);
  return out;
}

struct FormatCase {
  const char* name;
  std::string actual;
  const char* expected;
};

TEST(TraceFormatTest, Directives) {
  const int kNegative = -42;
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

TEST(TraceFormatTest, PointerIsPrinted) {
  int x = 0;
  EXPECT_FALSE(Fmt("%p", static_cast<void*>(&x)).empty());
}

TEST(TraceFormatTest, WriteBackDirectiveIsRefused) {
  int target = 77;
  EXPECT_EQ(Fmt("ab%ncd", &target), "abcd");
  EXPECT_EQ(target, 77);
}

TEST(TraceFormatTest, HugeWidthIsClamped) { EXPECT_LE(Fmt("%999999999d", 1).size(), 5000u); }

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
  sink.SetWriter([&](const framework::TraceLine& line) { written.push_back(line.text); });
  sink.SetMaxLevel(400);
  EXPECT_EQ(WriteThrough(sink, nullptr, 400, "kept %d", 1), ERR_OK);
  EXPECT_EQ(WriteThrough(sink, nullptr, 500, "dropped %d", 2), ERR_OK);
  EXPECT_EQ(WriteThrough(sink, nullptr, 200, "kept %d", 3), ERR_OK);
  EXPECT_EQ(WriteThrough(sink, nullptr, 200, nullptr), ERR_BAD_POINTER);
  ASSERT_EQ(sink.Lines().size(), 2u);
  EXPECT_EQ(sink.Lines()[0].text, "kept 1");
  EXPECT_EQ(sink.Lines()[0].level, 400u);
  EXPECT_EQ(sink.Lines()[1].text, "kept 3");
  EXPECT_EQ(written, (std::vector<std::string>{"kept 1", "kept 3"}));
  sink.ClearLines();
  sink.SetKeepLines(false);
  WriteThrough(sink, nullptr, 100, "not kept");
  EXPECT_TRUE(sink.Lines().empty());
  EXPECT_EQ(written.size(), 3u);
}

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
  auto second = std::make_unique<framework::Host>();
  HostFunction function = nullptr;
  ASSERT_EQ(host::ResolveExport(first.Root(), &function, EXPORT_TRACE), ERR_OK);
  auto trace = reinterpret_cast<HostTraceFunction>(function);
  HostObject* object = first.NewObject(nullptr, 0);
  EXPECT_EQ(CallTrace(trace, object, 300, "on first %terr", ERR_BAD_PARAMETER), ERR_OK);
  EXPECT_EQ(CallTrace(trace, nullptr, 500, "no object"), ERR_OK);
  ASSERT_EQ(first.Trace().Lines().size(), 1u);
  EXPECT_EQ(first.Trace().Lines()[0].text, "on first ERR_BAD_PARAMETER (0x8000004b)");
  EXPECT_EQ(first.Trace().Lines()[0].object, object);
  ASSERT_EQ(second->Trace().Lines().size(), 1u);
  EXPECT_EQ(second->Trace().Lines()[0].text, "no object");
  second.reset();
  EXPECT_EQ(CallTrace(trace, nullptr, 500, "now first"), ERR_OK);
  EXPECT_EQ(first.Trace().Lines().back().text, "now first");
}

TEST(TraceSinkTest, ErrorNames) {
  EXPECT_EQ(framework::TraceSink::ErrorName(ERR_TYPE_MISMATCH), "ERR_TYPE_MISMATCH (0x8000005d)");
  EXPECT_EQ(framework::TraceSink::ErrorName(1), "(0x00000001)");
}

}  // namespace
