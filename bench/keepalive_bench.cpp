// The cost of one keep-alive sender started and stopped again before its
// first interval, as the session processor does around every check: the
// sender (CNOOPThread, whose thread is made only at its first line's
// deadline, so here never) beside the same body on a thread made for it and
// joined afterwards, as the platform layer once did, in the same run. The
// iterations are fixed: the sender's own time is too small for the library
// to reach its minimum time in manual time without running the fresh thread
// millions of times.
//
// Counters: "ratio_to_fresh_thread" is the sender's wall time per cycle
// divided by the fresh thread's (below 1: cheaper); "cpu_us" and
// "fresh_cpu_us" the process CPU time per cycle of each.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <chrono>
#include <ctime>

#include "framework/host.h"
#include "host/host_object.h"
#include "platform/platform.h"
#include "platform/timed_start.h"
#include "session/noop_server_thread.h"

using namespace pop3;  // the plug-in under test

namespace {

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The sender's body as a thread of its own would run it: its IO made and
// written, then a wait for the stop event, then the IO closed.
struct FreshSender {
  HostObject* target;
  platform::Handle stop;

  static void* Run(void* raw) {
    auto* self = static_cast<FreshSender*>(raw);
    HostObject* io = nullptr;
    if (HostSucceeded(host::CreateTempIo(self->target, &io)) && io != nullptr) {
      host::WriteAt(io, nullptr, 0, kServerKeepAliveLine, kServerKeepAliveLineLength);
      platform::WaitForObject(self->stop, KEEPALIVE_INTERVAL_MS);
      host::CloseObject(io);
    }
    return nullptr;
  }
};

void BM_KeepAliveStartStop(benchmark::State& state) {
  framework::Host host;
  HostObject* target = host.NewObject(nullptr, 0);
  CNOOPThread sender;
  platform::Handle stop = platform::CreateManualResetEvent(false);
  FreshSender fresh{target, stop};
  double pooledSeconds = 0;
  double freshSeconds = 0;
  double pooledCpu = 0;
  double freshCpu = 0;
  for (auto _ : state) {
    const double c0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    sender.StartSending(nullptr, kServerKeepAliveLine, kServerKeepAliveLineLength, SIDE_SERVER,
                        KEEPALIVE_INTERVAL_MS, target);
    sender.Stop();
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = ProcessCpuSeconds();
    platform::ResetEvent(stop);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &FreshSender::Run, &fresh) == 0) {
      platform::SetEvent(stop);
      pthread_join(thread, nullptr);
    }
    const auto t2 = std::chrono::steady_clock::now();
    const double c2 = ProcessCpuSeconds();
    const double pooled = std::chrono::duration<double>(t1 - t0).count();
    pooledSeconds += pooled;
    freshSeconds += std::chrono::duration<double>(t2 - t1).count();
    pooledCpu += c1 - c0;
    freshCpu += c2 - c1;
    state.SetIterationTime(pooled);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ratio_to_fresh_thread"] = benchmark::Counter(pooledSeconds / freshSeconds);
  state.counters["fresh_us"] = benchmark::Counter(freshSeconds / n * 1e6);
  state.counters["cpu_us"] = benchmark::Counter(pooledCpu / n * 1e6);
  state.counters["fresh_cpu_us"] = benchmark::Counter(freshCpu / n * 1e6);
  state.counters["threads_started"] =
      benchmark::Counter(static_cast<double>(platform::GetThreadPoolCounts().threadsStarted));
  state.counters["timed_starts_made"] =
      benchmark::Counter(static_cast<double>(platform::GetTimedStartCounts().started));
  platform::CloseHandle(stop);
  host::CloseObject(target);
}
BENCHMARK(BM_KeepAliveStartStop)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
