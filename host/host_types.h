// Basic types, error codes and identifiers shared by the plug-in and its host.
//
// Everything here is part of the binary interface between the two: values are
// fixed, and every record and table built from these types is laid out in
// 32-bit words (references are pointer-sized, so a 32-bit build shares the
// layout word for word).
#pragma once

#include <cstdint>

// A host error code: negative means failure, zero or more means success.
using HostError = int32_t;

constexpr bool HostFailed(HostError code) { return code < 0; }
constexpr bool HostSucceeded(HostError code) { return code >= 0; }

inline constexpr HostError ERR_OK = 0;
inline constexpr HostError ERR_UNEXPECTED = static_cast<HostError>(0x80000040u);
inline constexpr HostError ERR_NO_MEMORY = static_cast<HostError>(0x80000041u);
inline constexpr HostError ERR_NOT_IMPLEMENTED = static_cast<HostError>(0x80000043u);
inline constexpr HostError ERR_BAD_PARAMETER = static_cast<HostError>(0x8000004bu);
inline constexpr HostError ERR_TYPE_MISMATCH = static_cast<HostError>(0x8000005du);
inline constexpr HostError ERR_NOT_SUPPORTED = static_cast<HostError>(0x800000c0u);
inline constexpr HostError ERR_INTERNAL = static_cast<HostError>(0x800000c2u);
inline constexpr HostError ERR_NOT_AVAILABLE = static_cast<HostError>(0x800000c3u);
inline constexpr HostError ERR_NOT_FOUND = static_cast<HostError>(0x800000c5u);
inline constexpr HostError ERR_BAD_POINTER = static_cast<HostError>(0x800000d2u);
inline constexpr HostError ERR_OUT_OF_RANGE = static_cast<HostError>(0x80064001u);

// Interface ids.
inline constexpr uint32_t IID_IO = 10;
inline constexpr uint32_t IID_TASK = 23;

// Plug-in ids.
inline constexpr uint32_t PID_POP3_PROTOCOLLER = 40025;
inline constexpr uint32_t PID_TRAFFIC_MONITOR = 40012;
inline constexpr uint32_t PID_TEMP_IO = 63002;
inline constexpr uint32_t PID_MAIL_MESSAGE_OS = 49003;

// Property ids.
inline constexpr uint32_t PROP_PLUGIN_ID = 0x215000c0u;

// Export ids resolved through the root.
inline constexpr uint32_t EXPORT_TRACE = 0x5ec5256cu;

// Sides of a connection: where a chunk came from, or where data is to go.
inline constexpr int32_t SIDE_CLIENT = 1;
inline constexpr int32_t SIDE_SERVER = 2;

// Detect verdicts.
inline constexpr int32_t VERDICT_POP3 = 1;
inline constexpr int32_t VERDICT_NOT_RECOGNISED = 2;
inline constexpr int32_t VERDICT_POP3_RETRIEVING = 3;

// Processing status; the first two are also message ids of processing messages.
inline constexpr uint32_t PS_PROCESSING = 0xa8bdd659u;
inline constexpr uint32_t PS_PROCESSED = 0x850eac8cu;
inline constexpr uint32_t PS_FAILED = 0xa8bdd65au;

// Message classes and ids.
inline constexpr uint32_t MSGCLS_TRAFFIC_PROTOCOLLER = 0x94d63274u;
inline constexpr uint32_t MSGCLS_TASK_STATE = 0xe135ba3eu;
inline constexpr uint32_t MSGCLS_MAIL_CHECK = 0x0fe9fb5au;

inline constexpr uint32_t MSG_SESSION_CREATED = 0x80388a31u;
inline constexpr uint32_t MSG_SESSION_CLOSED = 0x220ac645u;
inline constexpr uint32_t MSG_DETECT = 0xa2a5a26au;
inline constexpr uint32_t MSG_PROCESS = 0x79705be3u;
inline constexpr uint32_t MSG_SESSION_PSEUDO_STOP = 0xf01b6b48u;
inline constexpr uint32_t MSG_PSEUDO_STOP_ALL = 0x2276f3bau;

// Task states and requests.
inline constexpr uint32_t TASK_STATE_RUNNING = 0x300031u;
inline constexpr uint32_t TASK_STATE_PAUSED = 0x100062u;
inline constexpr uint32_t TASK_STATE_STOPPED = 0xa0u;
inline constexpr uint32_t TASK_STATE_FAILED = 0x4000f0u;

inline constexpr uint32_t TASK_REQUEST_RUN = 1;
inline constexpr uint32_t TASK_REQUEST_PAUSE = 2;
inline constexpr uint32_t TASK_REQUEST_STOP = 4;

// SendMessage buffer sizes.
inline constexpr int32_t MSG_BUFFER_RECORD = -1;
inline constexpr int32_t MSG_BUFFER_NONE = 0;

// Plug-in entry reasons.
inline constexpr uint32_t ENTRY_REASON_REGISTER = 100;
inline constexpr uint32_t ENTRY_REASON_UNREGISTER = 101;
