/*
 * Joins the pieces of the antivirus test string the first time it is asked for and keeps the
 * result for later callers.
 */
#include "checker/antivirus_test_string.h"

#include <array>

namespace checker {

const std::string& AntivirusTestString() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const std::string kValue = [] {
    // Pieces joined at run time; the whole string appears in no file.
    static constexpr std::array<const char*, 6> kPieces = {"X5O!P%@AP[4\\PZX54(P^)7CC)7}$",
                                                           "EICAR-",
                                                           "STANDARD-",
                                                           "ANTIVIRUS-",
                                                           "TEST-",
                                                           "FILE!$H+H*"};
    std::string joined;
    for (const char* piece : kPieces) {
      joined += piece;
    }
    return joined;
  }();
  return kValue;
}

}  // namespace checker
