// The host's message routing: which handlers a message sent on an object
// reaches, in which order, and how handlers come and go while messages are
// on their way.
//
// A handler is registered on a receiver for one message class, with a
// source (null: any) and a plug-in filter (0: any). A message of class C
// sent on object X reaches every handler of C whose source is null, X or an
// ancestor of X, and whose filter is 0 or X's plug-in id. Handlers run
// synchronously in the sending thread, in the order they were registered;
// the answer is the first non-zero answer (0 when none).
//
// Handlers are kept by source and class, each list in registration order,
// and by receiver. A send looks up the few lists its lineage names instead of
// every handler; removing a receiver's handlers touches only its own, and a
// closing source's handlers are found under it.
//
// Re-entrancy: a handler may send, register and remove handlers, and close
// objects. A handler removed before its turn in a send is skipped. Removal
// waits until calls of the removed handlers in progress on other threads
// have returned; calls on the removing thread itself (a handler removing
// itself) are not waited for.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "framework/host.h"
#include "host/host_object.h"

namespace framework {

// A task's internal MsgReceive: the sender is passed as the first unused
// argument.
using MsgReceiveFunction = HostError (*)(HostObject* task, uint32_t msgClass, uint32_t msgId,
                                         HostObject* context, HostObject* unused1,
                                         HostObject* unused2, void* buffer);

// One registered handler. Its registration fields do not change once it is
// added. Its calls are counted without a lock: a handler that every session
// reaches (one of any source) is called from every session's thread, and a
// lock of its own taken twice per call made those threads queue on it. Only
// a removal waiting for calls to end takes `mutex`.
struct HandlerEntry {
  HostObject* receiver = nullptr;
  uint32_t msgClass = 0;
  HostObject* source = nullptr;  // null: any
  uint32_t pluginFilter = 0;     // 0: any
  uint32_t flags = 0;
  MessageCallback callback;         // host-side receivers
  MsgReceiveFunction msgReceive{};  // tasks (when there is no callback)

  // A call counts itself in `active` and then looks at `removed`; a removal
  // sets `removed` and then looks at `active` (both sequentially
  // consistent), so that one of the two always sees the other. A call that
  // ends once `removed` is set signals `idle` under `mutex`, which the
  // removal holds between its look at `active` and its wait.
  std::mutex mutex;
  std::condition_variable idle;
  std::atomic<uint32_t> active{0};  // calls in progress, on any thread
  std::atomic<bool> removed{false};
};

class MessageRouter {
 public:
  MessageRouter() = default;
  MessageRouter(const MessageRouter&) = delete;
  MessageRouter& operator=(const MessageRouter&) = delete;

  // A new entry with its registration fields; null when memory is short.
  // The caller sets its callback or its MsgReceive before adding it.
  static std::shared_ptr<HandlerEntry> NewEntry(HostObject* receiver, uint32_t msgClass,
                                                HostObject* source, uint32_t pluginFilter,
                                                uint32_t flags);

  // Adds `entry`. A task handler (no callback) registered again with the
  // same receiver, class, source and filter keeps the one there is.
  // ERR_NO_MEMORY when memory is short.
  // REQUIRES: entry->receiver is not null.
  HostError Add(std::shared_ptr<HandlerEntry> entry);

  // Removes the handlers of `receiver` for `msgClass`, whatever their source.
  void RemoveHandlers(const HostObject* receiver, uint32_t msgClass);
  // Removes the handlers of `receiver` for `msgClass` with exactly `source`.
  void RemoveHandlers(const HostObject* receiver, uint32_t msgClass, const HostObject* source);
  // Removes every handler `object` registered and every handler that names
  // it as source (when it closes).
  void RemoveObject(const HostObject* object);

  // Runs the handlers a message reaches (see above). `lineage` is the
  // object sent on and its ancestors; `senderPluginId` its plug-in id.
  // ERR_NO_MEMORY when the handlers cannot be gathered (none ran then);
  // ERR_UNEXPECTED as a host-side handler's answer when it threw.
  HostError Send(HostObject* sender, const std::vector<HostObject*>& lineage,
                 uint32_t senderPluginId, uint32_t msgClass, uint32_t msgId, HostObject* context,
                 void* buffer, int32_t size);

  // Handlers registered now.
  size_t HandlerCount() const;

 private:
  using EntryPtr = std::shared_ptr<HandlerEntry>;

  // An entry with the number that orders it among all handlers.
  struct Registered {
    uint64_t sequence;
    EntryPtr entry;
  };
  // The handlers of one source for one class, in registration order.
  struct Route {
    uint32_t msgClass;
    std::vector<Registered> handlers;
  };
  // A source's routes, one per class (a source is named for few classes).
  using SourceRoutes = std::vector<Route>;

  // The route of (source, class); null when it has no handler.
  const Route* FindRoute(const HostObject* source, uint32_t msgClass) const;

  // Takes the entries `matches` selects out of `receiver`'s list and out of
  // their routes, into `removed`. Under mutex_.
  template <typename Match>
  void TakeReceiverEntries(const HostObject* receiver, Match matches,
                           std::vector<EntryPtr>* removed);
  // Takes `entry` out of its route (not out of its receiver's list).
  void Unroute(const EntryPtr& entry);
  // Marks `removed` so that no call starts, then waits for calls in
  // progress on other threads. Outside mutex_.
  static void Retire(const std::vector<EntryPtr>& removed);

  mutable std::mutex mutex_;
  // By source; the null source holds the handlers that take any source.
  std::unordered_map<const HostObject*, SourceRoutes> routes_;
  std::unordered_map<const HostObject*, std::vector<EntryPtr>> byReceiver_;
  uint64_t nextSequence_ = 0;
  size_t count_ = 0;
};

}  // namespace framework
