#include "monitor/socket_owner.h"

#include <dirent.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace monitor {
namespace {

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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
uint32_t FindInodeOwner(const std::string& procRoot, uint64_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* processes = opendir(procRoot.c_str());
  if (processes == nullptr) {
    return 0;
  }
  uint32_t owner = 0;
  while (owner == 0) {
    const dirent* process = readdir(processes);
    if (process == nullptr) {
      break;
    }
    if (!IsNumber(process->d_name)) {
      continue;
    }
    const std::string fdPath = procRoot + "/" + process->d_name + "/fd";
    DIR* descriptors = opendir(fdPath.c_str());
    if (descriptors == nullptr) {
      continue;  // gone, or not ours to look at
    }
    while (const dirent* descriptor = readdir(descriptors)) {
      if (!IsNumber(descriptor->d_name)) {
        continue;
      }
      char link[64];
      const std::string path = fdPath + "/" + descriptor->d_name;
      const ssize_t length = readlink(path.c_str(), link, sizeof link - 1);
      if (length <= 0) {
        continue;
      }
      link[length] = '\0';
      if (wanted == link) {
        owner = static_cast<uint32_t>(std::strtoul(process->d_name, nullptr, 10));
        break;
      }
    }
    closedir(descriptors);
  }
  closedir(processes);
  return owner;
}

}  // namespace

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
    if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >>
          uid >> timeout >> inode)) {
      continue;
    }
    if (inode != 0 && strcasecmp(localField.c_str(), local.c_str()) == 0 &&
        strcasecmp(remoteField.c_str(), remote.c_str()) == 0) {
      return inode;
    }
  }
  return 0;
}

uint32_t FindSocketOwnerPid(const SocketAddress& socketLocal, const SocketAddress& socketRemote,
                            const std::string& procRoot) {
  for (const bool v6 : {false, true}) {
    const std::string local = ProcNetAddress(socketLocal, v6);
    const std::string remote = ProcNetAddress(socketRemote, v6);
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
