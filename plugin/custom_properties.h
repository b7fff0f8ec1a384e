// Ids of the custom properties the plug-in registered with the host.
#pragma once

#include <cstdint>

inline constexpr char kMessageIsIncomingName[] = "MESSAGE_IS_INCOMING";
inline constexpr char kMailMessageOsPidName[] = "MAILMESSAGE_OS_PID";
inline constexpr char kMailerPidName[] = "MAILER_PID";

inline constexpr uint32_t kMessageIsIncomingType = 0x8600000;
inline constexpr uint32_t kMailMessageOsPidType = 0x8400000;
inline constexpr uint32_t kMailerPidType = 0x8400000;

// The id RegisterCustomProperty gave at registration, 0 while the property
// is not registered. Safe to call from any thread.
uint32_t MessageIsIncomingPropertyId();  // boolean, SetBoolProperty
uint32_t MailMessageOsPidPropertyId();   // 32-bit, SetDwordProperty
uint32_t MailerPidPropertyId();          // 32-bit, SetDwordProperty
