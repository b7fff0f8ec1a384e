// Tries the upstream servers of routes that could not be reached again, in
// the background, until each answers: one thread for every such route,
// each server tried after a pause that doubles from `firstDelay` up to
// `maxDelay`. A server that can be connected to again is taken for up: its
// flag is cleared (its proxy serves clients again), its counters say so and
// one line is logged.
//
// Threads: Watch and Stop may be called from any thread; the retrying
// thread is started by the first Watch and joined by Stop (and the
// destructor). A connection being tried when Stop is called is given up at
// once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/proxy_counters.h"
#include "net/socket_util.h"
#include "net/stop_event.h"

namespace app {

class UpstreamRetrier {
 public:
  using LogFunction = std::function<void(const std::string&)>;

  // One route whose upstream server is down.
  struct Target {
    std::string prefix;  // "route NAME: " (or "") for its log line
    net::SocketAddress address;
    uint32_t connectTimeoutMs = 10000;
    // Set while the server is down; cleared here once it answers. Shared
    // with the route's proxies.
    std::shared_ptr<std::atomic<bool>> down;
    // Its upstreamUp set to 1 once it answers (may be null).
    std::shared_ptr<net::ProxyCounters> counters;
  };

  // `log` receives the line of each server that answers again (from the
  // retrying thread).
  UpstreamRetrier(LogFunction log, std::chrono::milliseconds firstDelay,
                  std::chrono::milliseconds maxDelay);
  // Stop().
  ~UpstreamRetrier();
  UpstreamRetrier(const UpstreamRetrier&) = delete;
  UpstreamRetrier& operator=(const UpstreamRetrier&) = delete;

  // The routes to try from now on, instead of the earlier ones (a reload
  // changes them); one whose `down` flag was watched already keeps its
  // pause, a new one is first tried `firstDelay` from now. Targets whose
  // flag is clear are left out. False when the thread could not be started
  // (nothing is retried then).
  bool Watch(std::vector<Target> targets);
  // Stops trying and joins the thread. Idempotent.
  void Stop();

 private:
  struct Entry {
    Target target;
    std::chrono::milliseconds delay;
    std::chrono::steady_clock::time_point next;
  };

  void Run();

  const LogFunction log_;
  const std::chrono::milliseconds firstDelay_;
  const std::chrono::milliseconds maxDelay_;
  // Readable once Stop is called: ends a connection being tried.
  net::StopEvent stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;  // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  std::thread thread_;          // started by Watch, under mutex_
};

}  // namespace app
