#include "framework/message_router.h"

#include <algorithm>
#include <utility>

namespace framework {
namespace {

// Handler calls in progress on this thread, innermost last: removing a
// handler from inside its own call must not wait for that call. Plain
// thread-local words (nothing to destroy when a thread ends: destructors of
// thread-local objects are not dependable on every platform the host runs
// on). Calls nested deeper than this are not recorded.
constexpr uint32_t kMaxNestedHandlers = 64;
thread_local const HandlerEntry* t_runningHandlers[kMaxNestedHandlers];
thread_local uint32_t t_runningDepth = 0;

// Counts occurrences instead of looking for one, because a handler that sends can be entered again
// before its first call returns: with A, B, A running, the answer for A is 2. The minimum keeps
// the scan inside the table when calls nest deeper than it records.
uint32_t RunningOnThisThread(const HandlerEntry* entry) {
  const uint32_t recorded = std::min(t_runningDepth, kMaxNestedHandlers);
  return static_cast<uint32_t>(std::count(t_runningHandlers, t_runningHandlers + recorded, entry));
}

// One handler call, recorded as running on this thread while it runs.
HostError Call(HandlerEntry& entry, HostObject* sender, uint32_t msgClass, uint32_t msgId,
               HostObject* context, void* buffer, int32_t size) {
  if (t_runningDepth < kMaxNestedHandlers) {
    t_runningHandlers[t_runningDepth] = &entry;
  }
  // Counted even when the table is full, so that the decrement after the call matches and the
  // recorded slots keep their places.
  ++t_runningDepth;
  HostError rc = ERR_OK;
  try {
    if (entry.callback) {
      rc = entry.callback(msgClass, msgId, sender, context, buffer, size);
    } else {
      rc = entry.msgReceive(entry.receiver, msgClass, msgId, context, sender, nullptr, buffer);
    }
  } catch (...) {
    rc = ERR_UNEXPECTED;  // a host-side handler threw; it stops here
  }
  // Reached after a throw too, since the catch above turns it into an answer. A skipped decrement
  // would leave a finished call counted as running on this thread.
  --t_runningDepth;
  return rc;
}

}  // namespace

// The caller holds mutex_ and uses the result only while holding it: the pointer leads into a
// vector that Add and the removals change.
const MessageRouter::Route* MessageRouter::FindRoute(const HostObject* source,
                                                     uint32_t msgClass) const {
  auto routes = routes_.find(source);
  if (routes == routes_.end()) {
    return nullptr;
  }
  for (const Route& route : routes->second) {
    if (route.msgClass == msgClass) {
      return &route;
    }
  }
  return nullptr;
}

std::shared_ptr<HandlerEntry> MessageRouter::NewEntry(HostObject* receiver, uint32_t msgClass,
                                                      HostObject* source, uint32_t pluginFilter,
                                                      uint32_t flags) {
  std::shared_ptr<HandlerEntry> entry;
  try {
    entry = std::make_shared<HandlerEntry>();
  } catch (...) {
    return nullptr;
  }
  entry->receiver = receiver;
  entry->msgClass = msgClass;
  entry->source = source;
  entry->pluginFilter = pluginFilter;
  entry->flags = flags;
  return entry;
}

HostError MessageRouter::Add(std::shared_ptr<HandlerEntry> entry) {
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<EntryPtr>& own = byReceiver_[entry->receiver];
    // Entries with a callback are never treated as duplicates, so adding the same one twice gives
    // two calls per message. Flags and the MsgReceive pointer are not compared; a repeated task
    // registration leaves those of the first in place.
    if (!entry->callback) {
      for (const EntryPtr& existing : own) {
        if (!existing->callback && existing->msgClass == entry->msgClass &&
            existing->source == entry->source && existing->pluginFilter == entry->pluginFilter) {
          return ERR_OK;
        }
      }
    }
    // Room is made in both lists before either gets the entry, so that a
    // failure adds it to neither.
    SourceRoutes& routes = routes_[entry->source];
    auto route = std::find_if(routes.begin(), routes.end(),
                              [&](const Route& r) { return r.msgClass == entry->msgClass; });
    if (route == routes.end()) {
      route = routes.insert(routes.end(), Route{entry->msgClass, {}});
    }
    own.reserve(own.size() + 1);
    route->handlers.reserve(route->handlers.size() + 1);
    // The number is taken under mutex_, so each route stays sorted by sequence as it grows. The
    // entry is copied here and moved only into the second list, because the move leaves it null.
    route->handlers.push_back(Registered{nextSequence_++, entry});
    own.push_back(std::move(entry));
    ++count_;
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

void MessageRouter::Unroute(const EntryPtr& entry) {
  auto routes = routes_.find(entry->source);
  if (routes == routes_.end()) {
    return;
  }
  SourceRoutes& list = routes->second;
  for (auto route = list.begin(); route != list.end(); ++route) {
    if (route->msgClass != entry->msgClass) {
      continue;
    }
    std::vector<Registered>& handlers = route->handlers;
    auto it = std::find_if(handlers.begin(), handlers.end(),
                           [&](const Registered& registered) { return registered.entry == entry; });
    if (it != handlers.end()) {
      handlers.erase(it);
    }
    if (handlers.empty()) {
      // Invalidates the loop's iterator, which is why the loop ends right after. Empty routes and
      // sources are dropped so that lookups do not pass over leftovers.
      list.erase(route);
    }
    break;
  }
  if (list.empty()) {
    routes_.erase(routes);
  }
}

template <typename Match>
void MessageRouter::TakeReceiverEntries(const HostObject* receiver, Match matches,
                                        std::vector<EntryPtr>* removed) {
  auto own = byReceiver_.find(receiver);
  if (own == byReceiver_.end()) {
    return;
  }
  std::vector<EntryPtr>& list = own->second;
  // The negated test puts the entries to keep in front, in their old order, and those to remove at
  // the tail. Removing class 5 from classes 5, 7, 5 gives 7 followed by 5, 5, and kept points at
  // the first 5.
  auto kept = std::stable_partition(list.begin(), list.end(),
                                    [&](const EntryPtr& entry) { return !matches(*entry); });
  for (auto it = kept; it != list.end(); ++it) {
    Unroute(*it);
    removed->push_back(std::move(*it));
    --count_;
  }
  list.erase(kept, list.end());
  if (list.empty()) {
    byReceiver_.erase(own);
  }
}

void MessageRouter::RemoveHandlers(const HostObject* receiver, uint32_t msgClass) {
  std::vector<EntryPtr> removed;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    TakeReceiverEntries(
        receiver, [&](const HandlerEntry& entry) { return entry.msgClass == msgClass; }, &removed);
  }
  // Runs after mutex_ is released: a handler being waited for may itself need mutex_ to send or
  // register, and would never return if it were held here.
  Retire(removed);
}

void MessageRouter::RemoveHandlers(const HostObject* receiver, uint32_t msgClass,
                                   const HostObject* source) {
  std::vector<EntryPtr> removed;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    TakeReceiverEntries(
        receiver,
        [&](const HandlerEntry& entry) {
          // A null source selects only the handlers registered for any source, not the handlers of
          // every source.
          return entry.msgClass == msgClass && entry.source == source;
        },
        &removed);
  }
  Retire(removed);
}

void MessageRouter::RemoveObject(const HostObject* object) {
  std::vector<EntryPtr> removed;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Goes first so that an entry with the object as both receiver and source leaves its route
    // here. The loop below then does not meet it again, and count_ drops once for it.
    TakeReceiverEntries(
        object, [](const HandlerEntry&) { return true; }, &removed);
    // Handlers of other receivers that listen to `object`.
    auto routes = routes_.find(object);
    if (routes != routes_.end()) {
      for (Route& route : routes->second) {
        for (Registered& registered : route.handlers) {
          auto own = byReceiver_.find(registered.entry->receiver);
          if (own != byReceiver_.end()) {
            std::vector<EntryPtr>& list = own->second;
            list.erase(std::remove(list.begin(), list.end(), registered.entry), list.end());
            if (list.empty()) {
              byReceiver_.erase(own);
            }
          }
          // Moved only after the search of the receiver's list, which compares against this
          // pointer. The emptied slot stays in the route until the whole source is erased below.
          removed.push_back(std::move(registered.entry));
          --count_;
        }
      }
      routes_.erase(routes);
    }
  }
  Retire(removed);
}

void MessageRouter::Retire(const std::vector<EntryPtr>& removed) {
  for (const EntryPtr& entry : removed) {
    const uint32_t mine = RunningOnThisThread(entry.get());
    entry->removed.store(true);
    std::unique_lock<std::mutex> lock(entry->mutex);
    entry->idle.wait(lock, [&] { return entry->active.load() <= mine; });
  }
}

HostError MessageRouter::Send(HostObject* sender, const std::vector<HostObject*>& lineage,
                              uint32_t senderPluginId, uint32_t msgClass, uint32_t msgId,
                              HostObject* context, void* buffer, int32_t size) {
  // The routes a message of this class on `sender` reaches: any source, then
  // the sender and each ancestor as source.
  std::vector<Registered> reached;
  try {
    size_t routesFound = 0;
    auto gather = [&](const HostObject* source) {
      const Route* route = FindRoute(source, msgClass);
      if (route == nullptr) {
        return;
      }
      ++routesFound;
      for (const Registered& registered : route->handlers) {
        const uint32_t filter = registered.entry->pluginFilter;
        if (filter == 0 || filter == senderPluginId) {
          reached.push_back(registered);
        }
      }
    };
    {
      std::lock_guard<std::mutex> guard(mutex_);
      gather(nullptr);
      for (const HostObject* object : lineage) {
        gather(object);
      }
    }
    // Each route is in registration order; together they are put back in it.
    if (routesFound > 1) {
      std::sort(reached.begin(), reached.end(),
                [](const Registered& a, const Registered& b) { return a.sequence < b.sequence; });
    }
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  HostError answer = ERR_OK;
  for (const Registered& registered : reached) {
    HandlerEntry& entry = *registered.entry;
    entry.active.fetch_add(1);
    const bool skipped = entry.removed.load();
    const HostError rc =
        skipped ? ERR_OK : Call(entry, sender, msgClass, msgId, context, buffer, size);
    entry.active.fetch_sub(1);
    if (entry.removed.load()) {
      // A removal may wait for this call.
      std::lock_guard<std::mutex> lock(entry.mutex);
      entry.idle.notify_all();
    }
    if (skipped) {
      continue;
    }
    if (answer == ERR_OK && rc != ERR_OK) {
      answer = rc;
    }
  }
  return answer;
}

size_t MessageRouter::HandlerCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return count_;
}

}  // namespace framework
