/*
 * Finds which local process holds a TCP socket, given the socket's two addresses. The work has two
 * stages: the address pair is turned into a socket inode, then the descriptor links under the proc
 * folder are searched for that inode. For the live system the inode is first asked of the kernel
 * over netlink; if that yields nothing, or another proc root is given, the text tables under that
 * root are read instead. Zero means "not found" throughout, for inodes and process ids alike.
 */
#include "monitor/socket_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace monitor {
namespace {

// Compared with the caller's root as text, so only this exact spelling enables the netlink query.
constexpr const char* kLiveProcRoot = "/proc";
// How long the kernel's socket diagnostics may take to answer.
constexpr long kDiagTimeoutMicroseconds = 500 * 1000;

// Fills a diagnostics socket id with `address` as one end (its address and
// port in network order). False for an address of another family.
bool FillDiagEnd(const SocketAddress& address, int family, __be16* port, __be32* words) {
  if (address.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    if (family == AF_INET) {
      std::memcpy(words, &in->sin_addr, 4);
    } else {
      // The IPv4-mapped form.
      uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      // The 4 address bytes go behind ten zeros and two 0xff bytes, which is how an IPv6 socket
      // shows an IPv4 peer.
      std::memcpy(bytes + 12, &in->sin_addr, 4);
      std::memcpy(words, bytes, 16);
    }
    *port = in->sin_port;
    return true;
  }
  if (address.storage.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    if (family == AF_INET) {
      // A true IPv6 address has no IPv4 form, so the AF_INET query cannot be made for it.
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

// The inode of the TCP socket of `family` with these two addresses, asked
// of the kernel's socket diagnostics; 0 when the kernel knows no such
// socket or cannot be asked.
uint64_t DiagSocketInodeOf(const SocketAddress& local, const SocketAddress& remote, int family) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = static_cast<uint8_t>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  // All state bits set, so the query does not exclude a socket for its TCP state.
  query.request.idiag_states = ~0u;
  // The "no cookie" value makes the kernel match on the addresses and ports alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!FillDiagEnd(local, family, &query.request.id.idiag_sport, query.request.id.idiag_src) ||
      !FillDiagEnd(remote, family, &query.request.id.idiag_dport, query.request.id.idiag_dst)) {
    return 0;
  }
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return 0;
  }
  timeval timeout{};
  timeout.tv_usec = kDiagTimeoutMicroseconds;
  // Without a limit, recv below could block forever if no answer came.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The port id stays zero, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  uint64_t inode = 0;
  if (sendto(fd, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel),
             sizeof kernel) == static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) uint8_t answer[1024];
    const ssize_t received = recv(fd, answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    // The length is checked before the type, and the payload size before the inode is read. An
    // error reply has a different message type, so it leaves the inode at 0, as a timeout does.
    if (received >= static_cast<ssize_t>(sizeof(nlmsghdr)) &&
        NLMSG_OK(header, static_cast<uint32_t>(received)) &&
        header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      inode = socketInfo->idiag_inode;
    }
  }
  close(fd);
  return inode;
}

std::string Hex32(const uint8_t* bytes) {
  // The kernel prints each 32-bit word of the address as stored, in hex.
  uint32_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  char text[9];
  std::snprintf(text, sizeof text, "%08X", word);
  return text;
}

std::string Hex16(uint16_t port) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", port);
  return text;
}

// A file that cannot be opened gives an empty string, which FindSocketInode then treats as a table
// without rows.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Accepts only non-empty runs of decimal digits, which drops ".", ".." and named entries such as
// "self".
bool IsNumber(const char* name) {
  if (*name == '\0') {
    return false;
  }
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') {
      return false;
    }
  }
  return true;
}

// The first process with a descriptor on socket `inode`, 0 when none.
// Names are resolved relative to open folders (openat, readlinkat): a
// system holds many descriptors, and a full /proc path per link costs a
// lookup of every component.
uint32_t FindInodeOwner(const std::string& procRoot, uint64_t inode) {
  // The exact text of a socket's descriptor link, for example "socket:[12345]" for inode 12345.
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* processes = opendir(procRoot.c_str());
  if (processes == nullptr) {
    return 0;
  }
  const int processesFd = dirfd(processes);
  uint32_t owner = 0;
  while (owner == 0) {
    const dirent* process = readdir(processes);
    if (process == nullptr) {
      break;
    }
    if (!IsNumber(process->d_name)) {
      continue;
    }
    const std::string fdPath = std::string(process->d_name) + "/fd";
    const int folder = openat(processesFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
      continue;  // gone, or not ours to look at
    }
    DIR* descriptors = fdopendir(folder);
    if (descriptors == nullptr) {
      // fdopendir takes the descriptor over only on success, so after a failure it must be closed
      // here.
      close(folder);
      continue;
    }
    while (const dirent* descriptor = readdir(descriptors)) {
      if (!IsNumber(descriptor->d_name)) {
        continue;
      }
      char link[64];
      // One byte is kept back because readlinkat writes no terminator. A longer link is cut short,
      // which does no harm: "socket:[", 20 digits at most and "]" come to 29 characters.
      const ssize_t length = readlinkat(folder, descriptor->d_name, link, sizeof link - 1);
      if (length <= 0) {
        continue;
      }
      link[length] = '\0';
      if (wanted == link) {
        owner = static_cast<uint32_t>(std::strtoul(process->d_name, nullptr, 10));
        break;
      }
    }
    closedir(descriptors);  // closes `folder` too
  }
  closedir(processes);
  return owner;
}

}  // namespace

// Tries both families because an IPv6 socket can carry IPv4 traffic; the same address pair may be
// known to the kernel only in its mapped form.
uint64_t DiagSocketInode(const SocketAddress& socketLocal, const SocketAddress& socketRemote) {
  for (const int family : {AF_INET, AF_INET6}) {
    const uint64_t inode = DiagSocketInodeOf(socketLocal, socketRemote, family);
    if (inode != 0) {
      return inode;
    }
  }
  return 0;
}

std::string ProcNetAddress(const SocketAddress& address, bool v6) {
  uint8_t bytes[16] = {};
  bool isV4 = false;
  if (address.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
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
  // Needed for an AF_INET address, whose bytes so far are only zeros and the last four; a mapped
  // IPv6 address already has these two bytes.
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
    // The inode is the tenth field by white space, as both queue sizes share one field and so do
    // the timer's two values. A row that does not parse this far is skipped.
    if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >>
          uid >> timeout >> inode)) {
      continue;
    }
    // Rows with inode 0, such as connections in TIME_WAIT, belong to no descriptor and are passed
    // over.
    if (inode != 0 && strcasecmp(localField.c_str(), local.c_str()) == 0 &&
        strcasecmp(remoteField.c_str(), remote.c_str()) == 0) {
      return inode;
    }
  }
  return 0;
}

uint32_t FindSocketOwnerPid(const SocketAddress& socketLocal, const SocketAddress& socketRemote,
                            const std::string& procRoot) {
  // Netlink describes the running kernel, so its inodes would mean nothing under another root.
  if (procRoot == kLiveProcRoot) {
    const uint64_t inode = DiagSocketInode(socketLocal, socketRemote);
    if (inode != 0) {
      // Once an inode is known its search result is final, even when it is 0 because no readable
      // process holds the socket. The tables are read only when netlink gave no inode.
      return FindInodeOwner(procRoot, inode);
    }
  }
  for (const bool v6 : {false, true}) {
    const std::string local = ProcNetAddress(socketLocal, v6);
    const std::string remote = ProcNetAddress(socketRemote, v6);
    // An IPv6 address that is not mapped has no text for the IPv4 table, so that round is skipped.
    if (local.empty() || remote.empty()) {
      continue;
    }
    const uint64_t inode =
        FindSocketInode(ReadFile(procRoot + (v6 ? "/net/tcp6" : "/net/tcp")), local, remote);
    if (inode != 0) {
      return FindInodeOwner(procRoot, inode);
    }
  }
  return 0;
}

}  // namespace monitor
