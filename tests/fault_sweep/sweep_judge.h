// Judges what the two ends of a sweep session received.
//
// The client must receive the script's status lines exactly and each
// multi-line body as the wire form of what the checker left of it, in
// order; a run may stop short only when the session ended. The server must
// receive the client's commands in order, unchanged, again stopping short
// only when the session ended.
#pragma once

#include <string>
#include <vector>

#include "sweep_run.h"
#include "sweep_script.h"

namespace fault_sweep {

// A problem for every way `outcome` departs from `script`; empty when none.
std::vector<std::string> JudgeSweepOutcome(const SweepScript& script, const SweepOutcome& outcome);

}  // namespace fault_sweep
