// The clock of the stop procedure's wait for the last sessions, which
// writes its "Still N sessions to wait..." line at most once a second: real
// time, unless a test puts a clock of its own in.
#pragma once

#include <ctime>

namespace pop3 {

using StopClock = std::time_t (*)();

// The seconds now, on the clock in use.
std::time_t StopClockNow();

// Puts `clock` in (null: real time) and answers the one in use before.
StopClock SetStopClock(StopClock clock);

}  // namespace pop3
