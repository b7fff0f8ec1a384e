// The standard antivirus test string, which every scanner reports as a
// finding. It is put together at run time from pieces, so that this
// program's own files never hold it whole and do not trip scanners.
#pragma once

#include <string>

namespace checker {

// The 68-byte test string, assembled on first use.
const std::string& AntivirusTestString();

}  // namespace checker
