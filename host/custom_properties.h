// The custom properties the plug-in registers with the host and sets on
// every message it sends for checking: their names, type words and the ids
// the host gave them.
#pragma once

#include <cstdint>

namespace host {

enum class CustomProperty : uint8_t {
  kMessageIsIncoming,
  kMailMessageOsPid,
  kMailerPid,
  kPop3Answer,
};

// The value of POP3_ANSWER on an item sent for checking: the command whose
// answer's body the item holds, so that the checker need not guess a
// message from a listing. kOther: an AUTH or LANG listing, or the body of a
// command the dialogue model does not know.
enum class AnsweredCommand : uint32_t {
  kUnknown = 0,
  kRetr = 1,
  kTop = 2,
  kList = 3,
  kUidl = 4,
  kCapa = 5,
  kOther = 6,
};

struct CustomPropertyInfo {
  const char* name;
  uint32_t typeWord;
};

// In registration order.
inline constexpr CustomProperty kCustomProperties[] = {
    CustomProperty::kMessageIsIncoming, CustomProperty::kMailMessageOsPid,
    CustomProperty::kMailerPid, CustomProperty::kPop3Answer};

constexpr CustomPropertyInfo InfoOf(CustomProperty property) {
  switch (property) {
    case CustomProperty::kMessageIsIncoming:
      return {"MESSAGE_IS_INCOMING", 0x8600000};  // boolean, SetBoolProperty
    case CustomProperty::kMailMessageOsPid:
      return {"MAILMESSAGE_OS_PID", 0x8400000};  // 32-bit, SetDwordProperty
    case CustomProperty::kMailerPid:
      return {"MAILER_PID", 0x8400000};  // 32-bit, SetDwordProperty
    case CustomProperty::kPop3Answer:
      return {"POP3_ANSWER", 0x8400000};  // 32-bit, SetDwordProperty: AnsweredCommand
  }
  return {"", 0};
}

// The id RegisterCustomProperty gave, 0 while the property is not
// registered. Any thread.
uint32_t CustomPropertyId(CustomProperty property);
// Set by registration (0: forgotten).
void SetCustomPropertyId(CustomProperty property, uint32_t id);

inline uint32_t MessageIsIncomingPropertyId() {
  return CustomPropertyId(CustomProperty::kMessageIsIncoming);
}
inline uint32_t MailMessageOsPidPropertyId() {
  return CustomPropertyId(CustomProperty::kMailMessageOsPid);
}
inline uint32_t MailerPidPropertyId() { return CustomPropertyId(CustomProperty::kMailerPid); }
inline uint32_t Pop3AnswerPropertyId() { return CustomPropertyId(CustomProperty::kPop3Answer); }

}  // namespace host
