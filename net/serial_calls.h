// A bounded pool of threads for calls that may block (a session's feed runs
// its mail check inside), each call made through a strand: the calls posted
// to one strand run one after another, in the order they were posted, never
// two at once, and on whichever worker is free.
//
// The pool keeps `workers` threads. A call that waits longer than the stall
// time for a thread while none is idle and no call has returned meanwhile
// (every worker inside a call that blocks: checks) starts another thread,
// up to `most`; a thread beyond
// `workers` ends once it has been idle for the idle time. So sessions whose
// calls return at once share a few threads, and a session waiting for its
// check holds one thread only while it waits.
//
// Ownership: the pool owns its threads; a strand is held by whoever posts to
// it and, while it has calls, by the pool. Thread safety: every operation
// may be called from any thread, also from inside a call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net {

class SerialCalls {
 public:
  using Call = std::function<void()>;

  struct Options {
    size_t workers = 4;
    size_t most = 1024;
    std::chrono::milliseconds stall{5};
    std::chrono::milliseconds idle{5000};
  };

  // Calls in order, one at a time; made by SerialCalls::NewStrand.
  class Strand : public std::enable_shared_from_this<Strand> {
   public:
    // Runs `call` after every call posted before it has returned. False
    // (the call dropped) once the pool has stopped.
    bool Post(Call call);

   private:
    friend class SerialCalls;
    explicit Strand(SerialCalls* pool) : pool_(pool) {}
    SerialCalls* const pool_;
    // Guarded by the pool's mutex.
    std::deque<Call> calls_;
    bool queued_ = false;  // on the pool's ready list, or being run
    std::chrono::steady_clock::time_point readySince_;
  };

  explicit SerialCalls(Options options);
  // Stop().
  ~SerialCalls();
  SerialCalls(const SerialCalls&) = delete;
  SerialCalls& operator=(const SerialCalls&) = delete;

  // Starts the first workers; false (and *error) when no thread could be
  // made.
  bool Start(std::string* error);
  // Runs the calls posted so far, then ends and joins every thread. Posts
  // from here on fail.
  void Stop();

  std::shared_ptr<Strand> NewStrand();

  // Threads running now, and started ever (for tests and reports).
  size_t Threads() const;
  uint64_t ThreadsStarted() const;

 private:
  // Queues `strand` for a worker. REQUIRES: mutex_ held.
  void Ready(const std::shared_ptr<Strand>& strand);
  void WorkerMain();
  void SuperviseMain();
  // REQUIRES: mutex_ held.
  bool StartWorker();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_;       // a strand is ready, or stopping
  std::condition_variable supervise_;  // the ready list became non-empty
  std::deque<std::shared_ptr<Strand>> ready_;
  std::vector<std::thread> threads_;    // every worker started, joined at Stop
  std::vector<std::thread::id> ended_;  // workers that ended while idle
  std::thread supervisor_;
  size_t running_ = 0;   // workers alive
  size_t idle_ = 0;      // workers waiting for a strand
  size_t starting_ = 0;  // workers started that have not looked for work yet
  uint64_t started_ = 0;
  uint64_t completed_ = 0;  // calls returned, ever
  bool stopping_ = false;
};

}  // namespace net
