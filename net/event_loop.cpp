#include "net/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace net {
namespace {

constexpr int kEventsPerWait = 256;

}  // namespace

EventLoop::EventLoop() {
  // Start tells when either could not be made.
  epollFd_.Reset(epoll_create1(EPOLL_CLOEXEC));
  wakeFd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

EventLoop::~EventLoop() { Stop(); }

bool EventLoop::Start(std::string* error) {
  if (!epollFd_.open() || !wakeFd_.open()) {
    *error = std::string("cannot make an event loop: ") + std::strerror(errno);
    return false;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // no target: the wake-up
  if (epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &event) != 0) {
    *error = std::string("cannot watch the event loop's wake-up: ") + std::strerror(errno);
    return false;
  }
  try {
    thread_ = std::thread(&EventLoop::Run, this);
  } catch (const std::exception& e) {
    *error = std::string("cannot start an event loop: ") + e.what();
    return false;
  }
  return true;
}

void EventLoop::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool EventLoop::Arm(int fd, uint32_t events, const Target* target, bool add, std::string* error) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  // Only read back as a Target.
  event.data.ptr = const_cast<Target*>(target);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  if (epoll_ctl(epollFd_.get(), add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0) {
    *error = std::string("cannot watch a connection: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void EventLoop::Remove(int fd) { epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::WakeAt(Clock::time_point when, const std::weak_ptr<Watcher>& watcher) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadlines_.push(Deadline{when, watcher});
    wake = when < waitingUntil_;
  }
  if (wake && !InLoop()) {
    Wake();
  }
}

void EventLoop::Post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  if (wake && !InLoop()) {
    Wake();
  }
}

void EventLoop::Release(std::shared_ptr<Watcher> held) {
  // Posted: it runs once the events taken with the current wait are told.
  Post([held = std::move(held)]() mutable { held.reset(); });
}

void EventLoop::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wakeFd_.get(), &one, sizeof one);
}

void EventLoop::Run() {
  std::vector<epoll_event> events(kEventsPerWait);
  std::vector<std::function<void()>> tasks;
  std::vector<std::shared_ptr<Watcher>> due;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!tasks_.empty() || stopping_) {
        timeout = 0;
      } else if (!deadlines_.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadlines_.top().when - Clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
      }
      waitingUntil_ = timeout < 0 ? Clock::time_point::max()
                                  : Clock::now() + std::chrono::milliseconds(timeout);
    }
    const int ready = epoll_wait(epollFd_.get(), events.data(), kEventsPerWait, timeout);
    for (int i = 0; i < ready; ++i) {
      const auto* target = static_cast<const Target*>(events[i].data.ptr);
      if (target == nullptr) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wakeFd_.get(), &count, sizeof count);
        continue;
      }
      target->watcher->OnEvents(target->tag, events[i].events);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks.swap(tasks_);
      const auto now = Clock::now();
      while (!deadlines_.empty() && deadlines_.top().when <= now) {
        if (std::shared_ptr<Watcher> watcher = deadlines_.top().watcher.lock()) {
          due.push_back(std::move(watcher));
        }
        deadlines_.pop();
      }
    }
    for (const std::shared_ptr<Watcher>& watcher : due) {
      watcher->OnDeadline();
    }
    due.clear();
    for (std::function<void()>& task : tasks) {
      task();
    }
    const bool hadTasks = !tasks.empty();
    tasks.clear();
    if (!hadTasks) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ && tasks_.empty()) {
        return;
      }
    }
  }
}

}  // namespace net
