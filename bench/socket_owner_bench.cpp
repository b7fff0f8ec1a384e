// What finding the process of a loopback client costs while this process
// holds many connections, as pop3guard does with many sessions open: a
// child process opens N connections to a listener here, this process
// accepts them (N sockets of its own), and the owner of one client socket
// after another is looked up.
//
//   cold: a finder that remembers nothing (every lookup searches processes)
//   warm: one finder for all lookups (what pop3guard keeps)
//   self: the socket is held by this process, found last after every other
//         process of its user and a pass over this process's descriptors
//
// Counters: "processes" searched and descriptor "links" read per lookup.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/socket_owner.h"
#include "net/socket_util.h"

namespace {

struct Connections {
  std::vector<int> accepted;                // this process's ends
  std::vector<int> own;                     // client ends held here (for "self")
  std::vector<net::SocketAddress> clients;  // the child's ends
  net::SocketAddress server;
  pid_t child = -1;
  int release = -1;

  explicit Connections(int count) {
    std::string error;
    net::SocketAddress any;
    net::ResolveAddress("127.0.0.1:0", true, &any, &error);
    const int listener = net::ListenOn(any, &error);
    net::LocalAddressOf(listener, &server);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    child = fork();
    if (child == 0) {
      close(pipeFds[1]);
      std::vector<int> held;
      for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&server.storage), server.length) != 0) {
          _exit(1);
        }
        held.push_back(fd);
      }
      char byte;
      [[maybe_unused]] const ssize_t got = read(pipeFds[0], &byte, 1);
      _exit(0);
    }
    close(pipeFds[0]);
    release = pipeFds[1];
    for (int i = 0; i < count; ++i) {
      const int fd = accept(listener, nullptr, nullptr);
      net::SocketAddress peer;
      net::PeerAddressOf(fd, &peer);
      accepted.push_back(fd);
      clients.push_back(peer);
    }
    // A few connections whose both ends are here.
    for (int i = 0; i < 4; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      connect(fd, reinterpret_cast<const sockaddr*>(&server.storage), server.length);
      own.push_back(fd);
      accepted.push_back(accept(listener, nullptr, nullptr));
    }
    close(listener);
  }
  ~Connections() {
    if (release >= 0) close(release);
    if (child > 0) waitpid(child, nullptr, 0);
    for (int fd : accepted) close(fd);
    for (int fd : own) close(fd);
  }
};

enum class Mode { kCold, kWarm, kSelf };

void Lookups(benchmark::State& state, Mode mode) {
  const int count = static_cast<int>(state.range(0));
  Connections connections(count);
  net::SocketOwnerFinder warm;
  uint64_t processes = 0;
  uint64_t links = 0;
  size_t next = 0;
  for (auto _ : state) {
    net::SocketOwnerFinder cold;
    net::SocketOwnerFinder& finder = mode == Mode::kWarm ? warm : cold;
    const auto before = finder.Spent();
    uint32_t pid = 0;
    if (mode == Mode::kSelf) {
      net::SocketAddress local;
      const int fd = connections.own[next++ % connections.own.size()];
      net::LocalAddressOf(fd, &local);
      pid = finder.Find(local, connections.server);
      if (pid != static_cast<uint32_t>(getpid())) state.SkipWithError("not found here");
    } else {
      pid =
          finder.Find(connections.clients[next++ % connections.clients.size()], connections.server);
      if (pid != static_cast<uint32_t>(connections.child)) state.SkipWithError("not the child");
    }
    const auto after = finder.Spent();
    processes += after.processesSearched - before.processesSearched;
    links += after.linksRead - before.linksRead;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["processes"] = benchmark::Counter(static_cast<double>(processes) / n);
  state.counters["links"] = benchmark::Counter(static_cast<double>(links) / n);
}

void BM_FindCold(benchmark::State& state) { Lookups(state, Mode::kCold); }
void BM_FindWarm(benchmark::State& state) { Lookups(state, Mode::kWarm); }
void BM_FindSelf(benchmark::State& state) { Lookups(state, Mode::kSelf); }
BENCHMARK(BM_FindCold)->Arg(10)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindWarm)->Arg(10)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindSelf)->Arg(10)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
