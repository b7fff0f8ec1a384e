#include "net/serial_calls.h"

#include <algorithm>
#include <utility>

namespace net {

SerialCalls::SerialCalls(Options options) : options_(options) {}

SerialCalls::~SerialCalls() { Stop(); }

bool SerialCalls::Start(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    if (!supervisor_.joinable()) {
      supervisor_ = std::thread(&SerialCalls::SuperviseMain, this);
    }
  } catch (const std::exception& e) {
    *error = std::string("cannot start the call pool's supervisor: ") + e.what();
    return false;
  }
  while (running_ < std::max<size_t>(options_.workers, 1)) {
    if (!StartWorker()) {
      *error = "cannot start the call pool's threads";
      return false;
    }
  }
  return true;
}

void SerialCalls::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    return;
  }
  stopping_ = true;
  work_.notify_all();
  supervise_.notify_all();
  std::vector<std::thread> threads = std::move(threads_);
  threads_.clear();
  std::thread supervisor = std::move(supervisor_);
  lock.unlock();
  // Workers run what is ready before they end.
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (supervisor.joinable()) {
    supervisor.join();
  }
}

std::shared_ptr<SerialCalls::Strand> SerialCalls::NewStrand() {
  return std::shared_ptr<Strand>(new Strand(this));
}

size_t SerialCalls::Threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

uint64_t SerialCalls::ThreadsStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

bool SerialCalls::Strand::Post(Call call) {
  std::lock_guard<std::mutex> lock(pool_->mutex_);
  if (pool_->stopping_ && pool_->running_ == 0) {
    return false;
  }
  calls_.push_back(std::move(call));
  if (!queued_) {
    queued_ = true;
    pool_->Ready(shared_from_this());
  }
  return true;
}

void SerialCalls::Ready(const std::shared_ptr<Strand>& strand) {
  strand->readySince_ = std::chrono::steady_clock::now();
  const bool wasEmpty = ready_.empty();
  ready_.push_back(strand);
  if (idle_ > 0 || starting_ > 0) {
    work_.notify_one();
  } else if (wasEmpty) {
    // Every worker is in a call: the supervisor watches how long this waits.
    supervise_.notify_one();
  }
}

bool SerialCalls::StartWorker() {
  // Threads that ended while idle are joined here, not by themselves.
  for (const std::thread::id id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& thread) { return thread.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  ended_.clear();
  try {
    threads_.emplace_back(&SerialCalls::WorkerMain, this);
  } catch (const std::exception&) {
    return false;
  }
  ++running_;
  ++starting_;
  ++started_;
  return true;
}

void SerialCalls::WorkerMain() {
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  for (;;) {
    if (ready_.empty()) {
      if (stopping_) {
        break;
      }
      ++idle_;
      const bool woken =
          work_.wait_for(lock, options_.idle, [this] { return !ready_.empty() || stopping_; });
      --idle_;
      if (!woken && running_ > options_.workers) {
        // An extra thread that has had nothing to do: it ends.
        ended_.push_back(std::this_thread::get_id());
        break;
      }
      continue;
    }
    std::shared_ptr<Strand> strand = std::move(ready_.front());
    ready_.pop_front();
    // One call at a time, then the strand goes to the back of the list, so
    // that a busy session does not keep a worker from the others.
    Call call = std::move(strand->calls_.front());
    strand->calls_.pop_front();
    lock.unlock();
    call();
    call = nullptr;
    lock.lock();
    ++completed_;
    if (strand->calls_.empty()) {
      strand->queued_ = false;
    } else {
      Ready(strand);
    }
  }
  --running_;
}

void SerialCalls::SuperviseMain() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Calls returned when the supervisor last looked.
  uint64_t seen = completed_;
  while (!stopping_) {
    if (ready_.empty()) {
      supervise_.wait(lock);
      seen = completed_;
      continue;
    }
    const auto waited = std::chrono::steady_clock::now() - ready_.front()->readySince_;
    // Busy workers return calls all the time, and more threads than cores
    // would only take turns; workers that return none for the stall time
    // are held (a check, a write to a peer that does not read): one more.
    if (idle_ == 0 && starting_ == 0 && waited >= options_.stall && completed_ == seen &&
        running_ < options_.most) {
      StartWorker();
      continue;
    }
    seen = completed_;
    supervise_.wait_for(lock, options_.stall);
  }
}

}  // namespace net
