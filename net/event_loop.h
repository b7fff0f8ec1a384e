// A thread that waits on many descriptors at once (epoll) and tells each
// one's watcher when it is ready, and wakes watchers at their deadlines.
//
// Descriptors are armed one-shot: an event is told once, and the descriptor
// is not watched again until it is re-armed (from any thread). So whoever
// handles the event (often another thread) is its only reader until it
// re-arms, and no event of a descriptor is told twice at once.
//
// A watcher is told its events on the loop's thread and must return at
// once (hand the work on). It is held weakly by its deadlines and by raw
// pointer in the kernel's list: whoever removes its descriptors and lets it
// go must do so through Release, which lets go of it on the loop's thread
// after every event already taken from the kernel has been told.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "framework/scoped_fd.h"

namespace net {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  class Watcher {
   public:
    virtual ~Watcher() = default;
    // `tag` is the one the descriptor was armed with; `events` epoll's.
    virtual void OnEvents(uint32_t tag, uint32_t events) = 0;
    // A deadline set with WakeAt has come.
    virtual void OnDeadline() = 0;
  };

  // Who a descriptor's events are told to, with which tag. Owned by the
  // watcher, one per descriptor it watches.
  struct Target {
    Watcher* watcher;
    uint32_t tag;
  };

  EventLoop();
  // Stop().
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool Start(std::string* error);
  // Ends the loop's thread; tasks posted before run first.
  void Stop();

  // Watches `fd` for `events` (EPOLLIN, ...), once, telling `target`;
  // `add` for a descriptor not watched yet. False and *error when the
  // kernel refuses. REQUIRES: `*target` and its watcher stay alive until
  // Release.
  bool Arm(int fd, uint32_t events, const Target* target, bool add, std::string* error);
  // Stops watching `fd` (before it is closed).
  void Remove(int fd);
  // Wakes `watcher` at `when` (once; later deadlines are each told).
  void WakeAt(Clock::time_point when, const std::weak_ptr<Watcher>& watcher);
  // Runs `task` on the loop's thread, after the events it is telling now.
  void Post(std::function<void()> task);
  // Lets go of `held` on the loop's thread (see above).
  void Release(std::shared_ptr<Watcher> held);

  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Deadline {
    Clock::time_point when;
    std::weak_ptr<Watcher> watcher;
    bool operator>(const Deadline& other) const { return when > other.when; }
  };

  void Run();
  void Wake();

  // Both closed by the loop's end, after its thread is joined.
  framework::ScopedFd epollFd_;
  framework::ScopedFd wakeFd_;  // an eventfd: tasks posted, an earlier deadline, stop
  std::thread thread_;
  std::mutex mutex_;
  // Guarded by mutex_ (the four below).
  std::vector<std::function<void()>> tasks_;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  // What the loop's wait was last given as its end; a deadline earlier
  // than that wakes it.
  Clock::time_point waitingUntil_ = Clock::time_point::max();
  bool stopping_ = false;
};

}  // namespace net
