#include "session/mail_session_processor.h"

namespace pop3 {

int32_t CMailSessionProcessor::Detect(int32_t /*side*/, const uint8_t* /*data*/,
                                      uint32_t /*length*/) {
  return VERDICT_NOT_RECOGNISED;
}

}  // namespace pop3
