#include "net/socket_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>

#include "framework/decimal_text.h"
#include "framework/scoped_fd.h"

namespace net {
namespace {

constexpr const char* kLiveProcRoot = "/proc";
// How long the kernel's socket diagnostics may take to answer.
constexpr long kDiagTimeoutMicroseconds = 500 * 1000;

// Fills a diagnostics socket id with `address` as one end (its address and
// port in network order). False for an address of another family.
bool FillDiagEnd(const SocketAddress& address, int family, __be16* port, __be32* words) {
  // An IPv4 address fits either family, as it has a mapped form. The other way round, only a
  // mapped IPv6 address can be asked for as IPv4, by its last four bytes.
  if (address.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    if (family == AF_INET) {
      std::memcpy(words, &in->sin_addr, 4);
    } else {
      // The IPv4-mapped form.
      uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      std::memcpy(bytes + 12, &in->sin_addr, 4);
      std::memcpy(words, bytes, 16);
    }
    *port = in->sin_port;
    return true;
  }
  if (address.storage.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    if (family == AF_INET) {
      if (!IN6_IS_ADDR_V4MAPPED(&in->sin6_addr)) {
        return false;
      }
      std::memcpy(words, in->sin6_addr.s6_addr + 12, 4);
    } else {
      std::memcpy(words, &in->sin6_addr, 16);
    }
    *port = in->sin6_port;
    return true;
  }
  return false;
}

// What the kernel's socket diagnostics tell of one socket.
struct DiagAnswer {
  uint64_t inode = 0;  // 0: no such socket, or the kernel cannot be asked
  uint32_t uid = 0;    // of the socket's owner
};

// The TCP socket of `family` with these two addresses, asked of the
// kernel's socket diagnostics.
DiagAnswer DiagSocketOf(const SocketAddress& local, const SocketAddress& remote, int family) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = static_cast<uint8_t>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!FillDiagEnd(local, family, &query.request.id.idiag_sport, query.request.id.idiag_src) ||
      !FillDiagEnd(remote, family, &query.request.id.idiag_dport, query.request.id.idiag_dst)) {
    return {};
  }
  // Closed once the one answer is read.
  const framework::ScopedFd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.open()) {
    return {};
  }
  const int fd = diag.get();
  timeval timeout{};
  timeout.tv_usec = kDiagTimeoutMicroseconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  DiagAnswer found;
  if (sendto(fd, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel),
             sizeof kernel) == static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) uint8_t answer[1024];
    const ssize_t received = recv(fd, answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (received >= static_cast<ssize_t>(sizeof(nlmsghdr)) &&
        NLMSG_OK(header, static_cast<uint32_t>(received)) &&
        header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      found.inode = socketInfo->idiag_inode;
      found.uid = socketInfo->idiag_uid;
    }
  }
  return found;
}

// Either family's socket with these two addresses (an IPv4 pair may be
// held by an IPv6 socket, in the IPv4-mapped form).
DiagAnswer DiagSocket(const SocketAddress& local, const SocketAddress& remote) {
  for (const int family : {AF_INET, AF_INET6}) {
    const DiagAnswer answer = DiagSocketOf(local, remote, family);
    if (answer.inode != 0) {
      return answer;
    }
  }
  return {};
}

// On a little-endian machine the bytes 01 02 03 04 give "04030201". Loading the word in the
// machine's own order is what makes the text match the kernel's table.
std::string Hex32(const uint8_t* bytes) {
  // The kernel prints each 32-bit word of the address as stored, in hex.
  uint32_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  char text[9];
  std::snprintf(text, sizeof text, "%08X", word);
  return text;
}

// Port 110 gives "006E"; a 16-bit value never needs more than the four digits there is room for.
std::string Hex16(uint16_t port) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", port);
  return text;
}

// A file that cannot be opened gives an empty text, in which FindSocketInode then finds nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number a /proc entry is named by (a process id, a descriptor), up to
// `max`; false for ".", "..", "self" and other names.
bool ReadNumberName(const char* name, uint32_t max, uint32_t* number) {
  return framework::ParseDecimal(std::string_view(name), {.max = max}, number);
}

// The inode a descriptor link names ("socket:[N]"); 0 for other links.
uint64_t SocketInodeOfLink(const char* link, size_t length) {
  static constexpr char kPrefix[] = "socket:[";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  if (length <= kPrefixLength + 1 || std::memcmp(link, kPrefix, kPrefixLength) != 0 ||
      link[length - 1] != ']') {
    return 0;
  }
  uint64_t inode = 0;
  return framework::ParseDecimal(std::string_view(link + kPrefixLength, length - kPrefixLength - 1),
                                 {}, &inode)
             ? inode
             : 0;
}

// The socket inode descriptor `name` of the open fd folder `folder` links
// to; 0 when it is no socket (or gone).
uint64_t SocketInodeAt(int folder, const char* name) {
  // A socket link takes at most 8 + 20 + 1 = 29 characters, so one that fills this buffer is
  // something else and may be cut off.
  char link[64];
  const ssize_t length = readlinkat(folder, name, link, sizeof link);
  return length > 0 ? SocketInodeOfLink(link, static_cast<size_t>(length)) : 0;
}

// Remembered sockets at most; beyond that the memory starts afresh.
constexpr size_t kMostKnownSockets = 65536;
// Latest owners searched first.
constexpr size_t kRecentOwners = 8;

}  // namespace

uint64_t DiagSocketInode(const SocketAddress& socketLocal, const SocketAddress& socketRemote) {
  return DiagSocket(socketLocal, socketRemote).inode;
}

// Writes an address the way the kernel's tables do, so that it can be compared as text. The result
// is empty when the address cannot appear in the table asked for, such as a true IPv6 address in
// the IPv4 one.
std::string ProcNetAddress(const SocketAddress& address, bool v6) {
  uint8_t bytes[16] = {};
  bool isV4 = false;
  if (address.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    // An IPv4 address goes where the mapped form keeps it, so the code below reads it from offset
    // 12 whichever family it came in.
    std::memcpy(bytes + 12, &in->sin_addr, 4);
    isV4 = true;
  } else if (address.storage.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    std::memcpy(bytes, &in->sin6_addr, 16);
    isV4 = IN6_IS_ADDR_V4MAPPED(&in->sin6_addr);
  } else {
    return {};
  }
  const std::string port = Hex16(address.Port());
  if (!v6) {
    return isV4 ? Hex32(bytes + 12) + ":" + port : std::string();
  }
  // Completes the mapped form for an address that came as IPv4; one that was mapped already has
  // these bytes.
  if (isV4) {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
  }
  return Hex32(bytes) + Hex32(bytes + 4) + Hex32(bytes + 8) + Hex32(bytes + 12) + ":" + port;
}

uint64_t FindSocketInode(const std::string& table, const std::string& local,
                         const std::string& remote) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, localField, remoteField, state, queues, timer, retransmits, uid, timeout;
    uint64_t inode = 0;
    // The inode is the tenth column. Pairs such as the two queue sizes are joined by a colon and
    // read as one word. A line with fewer columns is skipped.
    if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >>
          uid >> timeout >> inode)) {
      continue;
    }
    // Entries with inode 0, such as connections in TIME_WAIT, belong to no descriptor, so there is
    // no holder to look for.
    if (inode != 0 && strcasecmp(localField.c_str(), local.c_str()) == 0 &&
        strcasecmp(remoteField.c_str(), remote.c_str()) == 0) {
      return inode;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// SocketOwnerFinder

// What one search looks for.
struct SocketOwnerFinder::Wanted {
  uint64_t inode = 0;
  bool uidKnown = false;  // only processes of `uid` can hold it
  uint32_t uid = 0;
};

// live_ is worked out from procRoot_, so procRoot_ has to be declared before it. Under any other
// root the diagnostics are not asked, as they describe the running kernel and not the given
// folder.
SocketOwnerFinder::SocketOwnerFinder(std::string procRoot)
    : procRoot_(std::move(procRoot)),
      live_(procRoot_ == kLiveProcRoot),
      self_(static_cast<uint32_t>(getpid())) {}

// One finder for the whole process, so that all its callers share what earlier searches
// remembered. It is created on first use, which the language makes thread-safe.
SocketOwnerFinder& SocketOwnerFinder::Live() {
  static SocketOwnerFinder finder;
  return finder;
}

std::string SocketOwnerFinder::OthersUnsearchable() const {
  const std::string folder = procRoot_ + "/1/fd";
  DIR* descriptors = opendir(folder.c_str());
  if (descriptors != nullptr) {
    closedir(descriptors);
    return "";
  }
  return "cannot read " + folder + ": " + std::strerror(errno);
}

uint32_t SocketOwnerFinder::Find(const SocketAddress& socketLocal,
                                 const SocketAddress& socketRemote) {
  try {
    Wanted wanted;
    if (live_) {
      const DiagAnswer answer = DiagSocket(socketLocal, socketRemote);
      wanted.inode = answer.inode;
      // The tables below leave this false, so after that fallback no process is ruled out by its
      // user.
      wanted.uidKnown = answer.inode != 0;
      wanted.uid = answer.uid;
    }
    // Used when the diagnostics gave nothing. The second round also finds an IPv4 connection held
    // by an IPv6 socket, which is listed in tcp6 in its mapped form.
    for (const bool v6 : {false, true}) {
      if (wanted.inode != 0) {
        break;
      }
      const std::string local = ProcNetAddress(socketLocal, v6);
      const std::string remote = ProcNetAddress(socketRemote, v6);
      if (!local.empty() && !remote.empty()) {
        wanted.inode =
            FindSocketInode(ReadFile(procRoot_ + (v6 ? "/net/tcp6" : "/net/tcp")), local, remote);
      }
    }
    if (wanted.inode == 0) {
      return 0;
    }
    // Taken only now, so that slow kernel queries and table reads do not hold up other searches.
    std::lock_guard<std::mutex> lock(mutex_);
    return SearchAll(wanted);
  } catch (const std::exception&) {
    return 0;  // out of memory: not known
  }
}

uint32_t SocketOwnerFinder::SearchAll(const Wanted& wanted) {
  if (const auto known = known_.find(wanted.inode); known != known_.end()) {
    const Holder holder = known->second;
    if (StillHolds(holder, wanted.inode)) {
      Remember(holder.pid);
      return holder.pid;
    }
    known_.erase(known);
  }
  const std::vector<uint32_t> recent = recent_;
  for (const uint32_t pid : recent) {
    if (SearchProcess(pid, wanted.inode)) {
      Remember(pid);
      return pid;
    }
  }
  uint32_t owner = 0;
  if (DIR* processes = opendir(procRoot_.c_str())) {
    const int processesFd = dirfd(processes);
    while (owner == 0) {
      const dirent* process = readdir(processes);
      if (process == nullptr) {
        break;
      }
      uint32_t pid = 0;
      if (!ReadNumberName(process->d_name, std::numeric_limits<uint32_t>::max(), &pid)) {
        continue;
      }
      if (pid == self_ || std::find(recent.begin(), recent.end(), pid) != recent.end()) {
        continue;
      }
      if (wanted.uidKnown) {
        // /proc/PID belongs to the process's user.
        struct stat status {};
        if (fstatat(processesFd, process->d_name, &status, 0) != 0 || status.st_uid != wanted.uid) {
          continue;
        }
      }
      if (SearchProcess(pid, wanted.inode)) {
        owner = pid;
      }
    }
    closedir(processes);
  }
  if (owner != 0) {
    Remember(owner);
    return owner;
  }
  if (!wanted.uidKnown || wanted.uid == static_cast<uint32_t>(geteuid())) {
    if (live_ ? HoldsItself(wanted.inode) : SearchProcess(self_, wanted.inode)) {
      return self_;
    }
  }
  return 0;
}

SocketOwnerFinder::Effort SocketOwnerFinder::Spent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return effort_;
}

// Costs a single readlink, against one for each descriptor in SearchProcess.
bool SocketOwnerFinder::StillHolds(const Holder& holder, uint64_t inode) {
  ++effort_.linksRead;
  const std::string path =
      procRoot_ + "/" + std::to_string(holder.pid) + "/fd/" + std::to_string(holder.fd);
  char link[64];
  const ssize_t length = readlink(path.c_str(), link, sizeof link);
  return length > 0 && SocketInodeOfLink(link, static_cast<size_t>(length)) == inode;
}

bool SocketOwnerFinder::SearchProcess(uint32_t pid, uint64_t wanted) {
  // Names are resolved relative to the open folder (readlinkat): a process
  // may hold many descriptors, and a full path per link costs a lookup of
  // every component.
  const std::string fdPath = procRoot_ + "/" + std::to_string(pid) + "/fd";
  framework::ScopedFd opened(open(fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.open()) {
    return false;  // gone, or not ours to look at
  }
  DIR* descriptors = fdopendir(opened.get());
  if (descriptors == nullptr) {
    return false;
  }
  // Closed by closedir from here on.
  const int folder = opened.Release();
  ++effort_.processesSearched;
  bool found = false;
  while (const dirent* descriptor = readdir(descriptors)) {
    uint32_t fd = 0;
    if (!ReadNumberName(descriptor->d_name, std::numeric_limits<uint32_t>::max(), &fd)) {
      continue;
    }
    ++effort_.linksRead;
    const uint64_t inode = SocketInodeAt(folder, descriptor->d_name);
    if (inode == 0) {
      continue;
    }
    // Every socket is remembered, not only the one wanted: the next
    // connections of the same client are then found without a search.
    if (known_.size() >= kMostKnownSockets) {
      known_.clear();
    }
    known_[inode] = Holder{pid, fd};
    found = found || inode == wanted;
  }
  closedir(descriptors);  // closes `folder` too
  return found;
}

bool SocketOwnerFinder::HoldsItself(uint64_t inode) const {
  DIR* descriptors = opendir("/proc/self/fd");
  if (descriptors == nullptr) {
    return false;
  }
  bool found = false;
  while (!found) {
    const dirent* descriptor = readdir(descriptors);
    if (descriptor == nullptr) {
      break;
    }
    uint32_t fd = 0;
    if (!ReadNumberName(descriptor->d_name, std::numeric_limits<int>::max(), &fd)) {
      continue;
    }
    struct stat status {};
    found = fstat(static_cast<int>(fd), &status) == 0 && S_ISSOCK(status.st_mode) &&
            status.st_ino == inode;
  }
  closedir(descriptors);
  return found;
}

// Moves the process to the front without doubling it: 7, 3, 9 becomes 9, 7, 3. With more than
// eight, the one found longest ago drops out.
void SocketOwnerFinder::Remember(uint32_t pid) {
  recent_.erase(std::remove(recent_.begin(), recent_.end(), pid), recent_.end());
  recent_.insert(recent_.begin(), pid);
  if (recent_.size() > kRecentOwners) {
    recent_.resize(kRecentOwners);
  }
}

uint32_t FindSocketOwnerPid(const SocketAddress& socketLocal, const SocketAddress& socketRemote,
                            const std::string& procRoot) {
  // A finder for this call alone: nothing is remembered from one call to the next, so repeated
  // lookups do better with a finder that is kept.
  SocketOwnerFinder finder(procRoot);
  return finder.Find(socketLocal, socketRemote);
}

}  // namespace net
