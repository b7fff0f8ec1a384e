/*
 * Checks how the way a scanner run ended becomes a verdict, without starting a process. Small
 * builders make up the end state, including the raw wait status, and a table pairs each with the
 * expected verdict, exit code and detail text. The table also fixes which cause wins when several
 * apply. A last test covers how one printable line is picked from the scanner's output.
 */
#include "checker/scanner_exit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <ostream>
#include <string>

namespace checker {
namespace {

using std::chrono::milliseconds;

struct ExitCase {
  const char* name;
  // The made-up end state that goes into VerdictOf; the fields after it are what must come out. An
  // exitCode of -1 means that no exit code is reported.
  ScannerExit exit;
  CheckVerdict verdict;
  int exitCode;
  const char* detail;
};

// GoogleTest finds this by argument type and prints the row's name instead of the raw bytes of the
// struct.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

ScannerExit Exited(int code, bool inputComplete = true, std::string output = {}) {
  ScannerExit e;
  e.reaped = true;
  e.inputComplete = inputComplete;
  // Packs the code the way waitpid reports it, in the second byte: code 2 becomes 0x200.
  e.waitStatus = W_EXITCODE(code, 0);
  e.output = std::move(output);
  return e;
}

ScannerExit Signalled(int signal) {
  ScannerExit e;
  e.reaped = true;
  e.inputComplete = true;
  // A signal sits in the low bits of the wait status, so SIGSEGV gives 11, and there is no exit
  // code to read.
  e.waitStatus = W_EXITCODE(0, signal);
  return e;
}

// Works on a copy, so a row can start from an ordinary ending and alter one field. The parameter
// is a plain function pointer, which is why the lambdas passed here capture nothing.
ScannerExit With(ScannerExit e, void (*change)(ScannerExit&)) {
  change(e);
  return e;
}

class VerdictOfTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(VerdictOfTest, EachEndingHasOneVerdict) {
  const ExitCase& c = GetParam();
  // The limit matters only for the text of a time-out, where it appears as "1500 ms".
  const ScanOutcome out = VerdictOf(c.exit, milliseconds(1500));
  EXPECT_EQ(out.verdict, c.verdict);
  EXPECT_EQ(out.exitCode, c.exitCode);
  EXPECT_EQ(out.detail, c.detail);
  EXPECT_EQ(out.timedOut, c.exit.timedOut);
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Endings, VerdictOfTest,
    ::testing::Values(
        ExitCase{"Clean", Exited(0, true, "stdin: OK\n"), CheckVerdict::kClean, 0, "stdin: OK"},
        ExitCase{"CleanWithoutOutput", Exited(0), CheckVerdict::kClean, 0, ""},
        // exit 0 before the whole message went in: it cannot have seen it all
        ExitCase{"CleanWithoutReadingAll", Exited(0, false), CheckVerdict::kError, 0,
                 "scanner reported clean without reading the whole message"},
        // the line naming the finding wins over the first line
        ExitCase{"InfectedNamesTheFinding",
                 Exited(1, true, "scanning\nstdin: Eicar-Test FOUND\nsummary\n"),
                 CheckVerdict::kInfected, 1, "stdin: Eicar-Test FOUND"},
        // an infection needs no whole read: the scanner may stop at the find
        ExitCase{"InfectedEarly", Exited(1, false), CheckVerdict::kInfected, 1,
                 "scanner reported an infection"},
        ExitCase{"OtherCodeIsAnError", Exited(2, true, "\n\ncannot open database\n"),
                 CheckVerdict::kError, 2, "scanner exited with code 2: cannot open database"},
        ExitCase{"OtherCodeWithoutOutput", Exited(127), CheckVerdict::kError, 127,
                 "scanner exited with code 127"},
        ExitCase{"KilledBySignal", Signalled(SIGSEGV), CheckVerdict::kError, -1,
                 "scanner was killed by signal 11"},
        // the time-out wins over whatever status the kill left
        ExitCase{"TimedOut", With(Signalled(SIGKILL), [](ScannerExit& e) { e.timedOut = true; }),
                 CheckVerdict::kError, -1, "scanner timed out after 1500 ms"},
        // a clean exit does not excuse an unreadable message
        ExitCase{"UnreadableMessage", With(Exited(0), [](ScannerExit& e) { e.inputFailed = true; }),
                 CheckVerdict::kError, -1, "the message could not be read"},
        ExitCase{"WaitingFailed",
                 With(Exited(0),
                      [](ScannerExit& e) {
                        // With both set, the text in failure wins over the general message about
                        // an unreadable input.
                        e.inputFailed = true;
                        e.failure = "waiting for the scanner: Bad address";
                      }),
                 CheckVerdict::kError, -1, "waiting for the scanner: Bad address"},
        // another reaper took the status: no verdict from a guess
        ExitCase{"StatusLost", With(Exited(0), [](ScannerExit& e) { e.reaped = false; }),
                 CheckVerdict::kError, -1, "the scanner's exit status was lost"}),
    [](const ::testing::TestParamInfo<ExitCase>& row) { return std::string(row.param.name); });

TEST(DetailLineTest, ControlBytesAndLengthAreCleaned) {
  EXPECT_EQ(DetailLine(""), "");
  // Blank lines are skipped, and a line with FOUND is taken before an earlier one without it.
  EXPECT_EQ(DetailLine("\r\n\r\nfirst\r\nsecond FOUND"), "second FOUND");
  const std::string line = DetailLine("a\x1b[31mred\tx\n");
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  // Long output is cut to 200 bytes, however much the scanner wrote.
  EXPECT_LE(DetailLine(std::string(5000, 'x')).size(), 200U);
}

}  // namespace
}  // namespace checker
