// Finds the local process that owns the far end of a loopback connection.
#pragma once

#include <cstdint>
#include <string>

#include "monitor/socket_util.h"

namespace monitor {

// The process id of the process holding the TCP socket whose local address
// is `socketLocal` and whose remote address is `socketRemote` (for a client
// accepted by the proxy: the accepted socket's peer and local address).
// Looks the socket's inode up (for the live "/proc", through the kernel's
// socket diagnostics, DiagSocketInode; else, or when that finds nothing, in
// the tables /proc/net/tcp and /proc/net/tcp6), then the processes'
// descriptors in /proc/*/fd. 0 when it cannot be found. `procRoot` is
// "/proc" except in tests.
uint32_t FindSocketOwnerPid(const SocketAddress& socketLocal, const SocketAddress& socketRemote,
                            const std::string& procRoot = "/proc");

// The inode of this system's TCP socket with these addresses, asked of the
// kernel's socket diagnostics (netlink): one exact lookup, where reading the
// /proc/net tables walks every socket of the system. An IPv4 pair is also
// looked for in its IPv4-mapped form. 0 when there is none or the kernel
// cannot be asked.
uint64_t DiagSocketInode(const SocketAddress& socketLocal, const SocketAddress& socketRemote);

// The "ADDR:PORT" text /proc/net/tcp{,6} shows for `address` (hex words as
// the kernel prints them). `v6` picks the tcp6 form (IPv4 addresses are then
// shown IPv4-mapped).
std::string ProcNetAddress(const SocketAddress& address, bool v6);

// The inode of the socket with these two addresses in a /proc/net/tcp{,6}
// table's text, 0 when none.
uint64_t FindSocketInode(const std::string& table, const std::string& local,
                         const std::string& remote);

}  // namespace monitor
