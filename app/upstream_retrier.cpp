#include "app/upstream_retrier.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace app {

UpstreamRetrier::UpstreamRetrier(LogFunction log, std::chrono::milliseconds firstDelay,
                                 std::chrono::milliseconds maxDelay)
    : log_(std::move(log)), firstDelay_(firstDelay), maxDelay_(std::max(firstDelay, maxDelay)) {
  // Without it a connection being tried ends at its own time-out.
  stop_.Open();
}

UpstreamRetrier::~UpstreamRetrier() { Stop(); }

bool UpstreamRetrier::Watch(std::vector<Target> targets) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) {
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<Entry> entries;
  for (Target& target : targets) {
    if (target.down == nullptr || !target.down->load()) {
      continue;
    }
    const auto before = std::find_if(entries_.begin(), entries_.end(), [&target](const Entry& e) {
      return e.target.down == target.down;
    });
    Entry entry{std::move(target), firstDelay_, now + firstDelay_};
    if (before != entries_.end()) {
      entry.delay = before->delay;
      entry.next = before->next;
    }
    entries.push_back(std::move(entry));
  }
  entries_ = std::move(entries);
  if (!thread_.joinable() && !entries_.empty()) {
    try {
      thread_ = std::thread(&UpstreamRetrier::Run, this);
    } catch (const std::exception&) {
      return false;
    }
  }
  changed_.notify_all();
  return true;
}

void UpstreamRetrier::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    entries_.clear();
  }
  changed_.notify_all();
  stop_.Signal();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void UpstreamRetrier::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto due =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.next < b.next; });
    // A copy: a Watch while this waits replaces the entries.
    const std::chrono::steady_clock::time_point next = due->next;
    if (std::chrono::steady_clock::now() < next) {
      changed_.wait_until(lock, next);
      continue;
    }
    // Tried without the lock: a reload may change the list meanwhile.
    const Target target = due->target;
    lock.unlock();
    std::string reason;
    // Only whether it connects counts: the connection closes at once.
    const bool connected =
        framework::ScopedFd(
            net::ConnectTo(target.address, target.connectTimeoutMs, stop_.fd(), &reason))
            .open();
    lock.lock();
    const auto entry = std::find_if(entries_.begin(), entries_.end(), [&target](const Entry& e) {
      return e.target.down == target.down;
    });
    if (stopping_ || entry == entries_.end()) {
      continue;  // no longer watched
    }
    if (!connected) {
      entry->delay = std::min(entry->delay * 2, maxDelay_);
      entry->next = std::chrono::steady_clock::now() + entry->delay;
      continue;
    }
    entries_.erase(entry);
    target.down->store(false);
    if (target.counters != nullptr) {
      target.counters->upstreamUp.store(1);
    }
    lock.unlock();
    log_(target.prefix + "the upstream server " + target.address.ToString() +
         " can be reached again; its clients are served");
    lock.lock();
  }
}

}  // namespace app
