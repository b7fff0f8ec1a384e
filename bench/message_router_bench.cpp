// The cost of one message sent on a session's target with N sessions open,
// each target with a handler of its own that names the target as source (as
// the traffic monitor registers them), plus the task and the monitor's
// service listening to the task manager. Three paths in the same run:
//   - "router": the host's MessageRouter, which looks up the handlers of the
//     sender's lineage for the class;
//   - "scan": the same handlers in one list scanned whole for every message,
//     as the host routed messages before (kept here as the baseline);
//   - BM_SendMessage: the whole ABI call (host::SendMessage) for reference.
// And the churn of a session ending and another starting: its handler
// removed and a new one added, by the router and by the scan.
//
// The time column of the first two is a batch of both paths; the counters
// tell them apart: "ratio_to_scan" is the router's time divided by the
// scan's (below 1: cheaper), "router_ns" and "scan_ns" the time of each per
// message (or per churn).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/host.h"
#include "framework/message_router.h"
#include "host/host_object.h"

namespace {

constexpr uint32_t kClass = 0x77770000u;
// Messages timed together, so that reading the clock does not dominate.
constexpr int kBatch = 64;

HostError Answer(uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) { return 0; }

// The former routing: every handler in one list, scanned for each message.
class ScanRouter {
 public:
  struct Entry {
    HostObject* receiver = nullptr;
    uint32_t msgClass = 0;
    HostObject* source = nullptr;
    uint32_t pluginFilter = 0;
    framework::MessageCallback callback;
    std::mutex mutex;
    std::condition_variable idle;
    uint32_t active = 0;
    bool removed = false;
  };

  void Add(std::shared_ptr<Entry> entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& existing : handlers_) {
      if (existing->receiver == entry->receiver && existing->msgClass == entry->msgClass &&
          existing->source == entry->source && existing->pluginFilter == entry->pluginFilter &&
          !existing->callback && !entry->callback) {
        return;
      }
    }
    handlers_.push_back(std::move(entry));
  }

  void Remove(HostObject* receiver, uint32_t msgClass) {
    std::vector<std::shared_ptr<Entry>> removed;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto matches = [&](const std::shared_ptr<Entry>& entry) {
        return entry->receiver == receiver && entry->msgClass == msgClass;
      };
      for (const auto& entry : handlers_) {
        if (matches(entry)) removed.push_back(entry);
      }
      handlers_.erase(std::remove_if(handlers_.begin(), handlers_.end(), matches), handlers_.end());
    }
    for (const auto& entry : removed) {
      std::unique_lock<std::mutex> lock(entry->mutex);
      entry->removed = true;
      entry->idle.wait(lock, [&] { return entry->active == 0; });
    }
  }

  HostError Send(HostObject* sender, const std::vector<HostObject*>& lineage,
                 uint32_t senderPluginId, uint32_t msgClass) {
    std::vector<std::shared_ptr<Entry>> receivers;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (const auto& entry : handlers_) {
        if (entry->msgClass != msgClass) continue;
        if (entry->pluginFilter != 0 && entry->pluginFilter != senderPluginId) continue;
        if (entry->source != nullptr &&
            std::find(lineage.begin(), lineage.end(), entry->source) == lineage.end()) {
          continue;
        }
        receivers.push_back(entry);
      }
    }
    HostError answer = ERR_OK;
    for (const auto& entry : receivers) {
      {
        std::lock_guard<std::mutex> lock(entry->mutex);
        if (entry->removed) continue;
        ++entry->active;
      }
      const HostError rc = entry->callback(msgClass, 1, sender, nullptr, nullptr, 0);
      {
        std::lock_guard<std::mutex> lock(entry->mutex);
        --entry->active;
        entry->idle.notify_all();
      }
      if (answer == ERR_OK && rc != ERR_OK) answer = rc;
    }
    return answer;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> handlers_;
};

// N session targets under one parent below the root, each with a handler
// naming itself as source, registered in the router and in the scan alike;
// two listeners of the task manager (the task, the monitor's service).
struct Sessions {
  explicit Sessions(int count) {
    parent = host.NewObject(host.Root(), PID_TRAFFIC_MONITOR);
    task = host.NewObject(nullptr, 0);
    service = host.NewObject(nullptr, 0);
    for (HostObject* listener : {task, service}) Register(listener, host.TaskManager());
    for (int i = 0; i < count; ++i) {
      HostObject* target = host.NewObject(parent, PID_TRAFFIC_MONITOR);
      targets.push_back(target);
      Register(target, target);
      lineages.push_back({target, parent, host.Root()});
    }
  }

  void Register(HostObject* receiver, HostObject* source) {
    AddToRouter(receiver, source);
    AddToScan(receiver, source);
  }
  void AddToRouter(HostObject* receiver, HostObject* source) {
    auto entry = framework::MessageRouter::NewEntry(receiver, kClass, source, 0, 0);
    entry->callback = Answer;
    router.Add(std::move(entry));
  }
  void AddToScan(HostObject* receiver, HostObject* source) {
    auto entry = std::make_shared<ScanRouter::Entry>();
    entry->receiver = receiver;
    entry->msgClass = kClass;
    entry->source = source;
    entry->callback = Answer;
    scan.Add(std::move(entry));
  }

  framework::Host host;  // the objects; handlers of the two routers below
  framework::MessageRouter router;
  ScanRouter scan;
  HostObject* parent = nullptr;
  HostObject* task = nullptr;
  HostObject* service = nullptr;
  std::vector<HostObject*> targets;
  std::vector<std::vector<HostObject*>> lineages;
};

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration runs `viaRouter(round)` then `viaScan(round)`, each doing
// `operations` of the same work, and times both. The iteration's time is the
// two together; the counters tell them apart.
template <typename ViaRouter, typename ViaScan>
void TimeBoth(benchmark::State& state, int operations, ViaRouter viaRouter, ViaScan viaScan) {
  double routerSeconds = 0;
  double scanSeconds = 0;
  size_t round = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    viaRouter(round);
    const double router = Since(t0);
    t0 = std::chrono::steady_clock::now();
    viaScan(round);
    const double scan = Since(t0);
    routerSeconds += router;
    scanSeconds += scan;
    ++round;
    state.SetIterationTime(router + scan);
  }
  const double total = static_cast<double>(state.iterations()) * operations;
  state.counters["ratio_to_scan"] = benchmark::Counter(routerSeconds / scanSeconds);
  state.counters["router_ns"] = benchmark::Counter(routerSeconds / total * 1e9);
  state.counters["scan_ns"] = benchmark::Counter(scanSeconds / total * 1e9);
}

// A batch of messages, each on another session's target.
void BM_RouterSend(benchmark::State& state) {
  Sessions sessions(static_cast<int>(state.range(0)));
  const size_t count = sessions.targets.size();
  auto target = [count](size_t round, int i) {
    return (round + static_cast<size_t>(i) * 7919) % count;
  };
  TimeBoth(
      state, kBatch,
      [&](size_t round) {
        for (int i = 0; i < kBatch; ++i) {
          const size_t s = target(round, i);
          benchmark::DoNotOptimize(sessions.router.Send(sessions.targets[s], sessions.lineages[s],
                                                        PID_TRAFFIC_MONITOR, kClass, 1, nullptr,
                                                        nullptr, 0));
        }
      },
      [&](size_t round) {
        for (int i = 0; i < kBatch; ++i) {
          const size_t s = target(round, i);
          benchmark::DoNotOptimize(sessions.scan.Send(sessions.targets[s], sessions.lineages[s],
                                                      PID_TRAFFIC_MONITOR, kClass));
        }
      });
}
BENCHMARK(BM_RouterSend)->Arg(10)->Arg(1000)->Arg(4000)->UseManualTime();

// A session ends and another starts: one handler removed, one added.
void BM_RouterChurn(benchmark::State& state) {
  Sessions sessions(static_cast<int>(state.range(0)));
  const size_t count = sessions.targets.size();
  TimeBoth(
      state, 1,
      [&](size_t round) {
        HostObject* target = sessions.targets[round % count];
        sessions.router.RemoveHandlers(target, kClass);
        sessions.AddToRouter(target, target);
      },
      [&](size_t round) {
        HostObject* target = sessions.targets[round % count];
        sessions.scan.Remove(target, kClass);
        sessions.AddToScan(target, target);
      });
}
BENCHMARK(BM_RouterChurn)->Arg(10)->Arg(1000)->Arg(4000)->UseManualTime();

// The whole ABI call through the host, with the handlers in the host's own
// router.
void BM_SendMessage(benchmark::State& state) {
  framework::Host host;
  HostObject* parent = host.NewObject(host.Root(), PID_TRAFFIC_MONITOR);
  std::vector<HostObject*> targets;
  for (HostObject* listener : {host.NewObject(nullptr, 0), host.NewObject(nullptr, 0)}) {
    host.AddHandler(listener, kClass, host.TaskManager(), 0, Answer);
  }
  for (int64_t i = 0; i < state.range(0); ++i) {
    HostObject* target = host.NewObject(parent, PID_TRAFFIC_MONITOR);
    host.AddHandler(target, kClass, target, 0, Answer);
    targets.push_back(target);
  }
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(host::SendMessage(targets[next], kClass, 1, nullptr, nullptr, 0));
    next = (next + 7919) % targets.size();
  }
}
BENCHMARK(BM_SendMessage)->Arg(10)->Arg(1000)->Arg(4000);

}  // namespace

BENCHMARK_MAIN();
