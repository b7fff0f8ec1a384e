// Finds the local process that owns the far end of a loopback connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/socket_util.h"

namespace net {

// Finds the process holding a TCP socket of this system, cheaply whatever
// the number of sockets and processes:
//
// - the socket's inode (and the uid of its owner) is asked of the kernel's
//   socket diagnostics (netlink), one exact lookup; without them, or when
//   they find nothing, it is read from the tables /proc/net/tcp{,6};
// - a socket seen in an earlier search is looked up in what that search
//   found, and checked with one read of the descriptor's link;
// - then the processes that held the last sockets found are searched, then
//   the others: with the live /proc, only those of the socket owner's uid;
// - this process comes last (it holds every proxied connection, which is
//   the largest table of all), and only when the owner's uid is its own.
//
// Searching a process's descriptors remembers every socket it holds, so a
// client that opened many connections is searched once for all of them.
// Thread-safe; searches run one at a time.
class SocketOwnerFinder {
 public:
  // `procRoot` is "/proc" except in tests.
  explicit SocketOwnerFinder(std::string procRoot = "/proc");
  SocketOwnerFinder(const SocketOwnerFinder&) = delete;
  SocketOwnerFinder& operator=(const SocketOwnerFinder&) = delete;

  // The finder of the live /proc, shared by the whole program.
  static SocketOwnerFinder& Live();

  // The process id of the process holding the TCP socket whose local
  // address is `socketLocal` and whose remote address is `socketRemote`
  // (for a client accepted by the proxy: the accepted socket's peer and
  // local address). 0 when it cannot be found.
  uint32_t Find(const SocketAddress& socketLocal, const SocketAddress& socketRemote);

  // Why processes of other users cannot be searched ("" when they can):
  // their descriptor folders are not readable to this process (not root,
  // or /proc mounted with hidepid or ProtectProc=invisible). Asked of the
  // first process, which every system has.
  std::string OthersUnsearchable() const;

  // What the searches so far have cost.
  struct Effort {
    uint64_t processesSearched = 0;  // descriptor folders read
    uint64_t linksRead = 0;          // descriptor links read
  };
  Effort Spent();

 private:
  struct Holder {
    uint32_t pid = 0;
    uint32_t fd = 0;
  };
  struct Wanted;

  // True when `holder` still has the socket `inode` open. REQUIRES: mutex_
  // held (for the three below).
  bool StillHolds(const Holder& holder, uint64_t inode);
  // Reads every descriptor of process `pid`, remembering its sockets; true
  // when one of them is `wanted`.
  bool SearchProcess(uint32_t pid, uint64_t wanted);
  uint32_t SearchAll(const Wanted& wanted);
  // This process's own descriptors, by their status (no link reads).
  bool HoldsItself(uint64_t inode) const;
  void Remember(uint32_t pid);

  const std::string procRoot_;
  const bool live_;
  const uint32_t self_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, Holder> known_;  // socket inode -> holder
  std::vector<uint32_t> recent_;                // latest owners, newest first
  Effort effort_;
};

// One search with a finder of its own (nothing remembered from earlier
// searches).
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

}  // namespace net
