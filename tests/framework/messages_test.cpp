/*
 * Sends messages on host objects and checks which registered handlers run, in what order, and
 * which answer the sender gets. The fixture builds a small object tree, and most tests register
 * handlers with AddHandler, send from sender_ and compare counters or recorded order. Later tests
 * change the set of handlers while a send is running, from inside a handler or from another
 * thread. Handlers hold pointers or references to locals of the test, so no message may reach them
 * once those locals are gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "framework/host.h"
#include "host/host_object.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kClass = 0x11110000u;
constexpr uint32_t kOtherClass = 0x22220000u;
// Upper limit for waits on events; a broken run then ends with a failed check instead of hanging.
constexpr uint32_t kGenerousMs = 10000;

// The lineage is parent_, then sender_, then senderChild_, while unrelated_ and listener_ stand
// outside it. The routing tests depend on this shape.
class MessagesTest : public ::testing::Test {
 protected:
  MessagesTest() {
    parent_ = host_.NewObject(nullptr, 0);
    // The plug-in id matters: handler filters are compared with the id of the object a message is
    // sent on.
    sender_ = host_.NewObject(parent_, PID_TRAFFIC_MONITOR);
    senderChild_ = host_.NewObject(sender_, 0);
    unrelated_ = host_.NewObject(nullptr, 0);
    listener_ = host_.NewObject(nullptr, 0);
  }

  // A handler on `receiver` that counts its calls and answers `answer`.
  void Count(HostObject* receiver, uint32_t msgClass, HostObject* source, uint32_t filter,
             std::atomic<int>* calls, HostError answer = 0) {
    // The handler keeps a copy of the pointer, so the counter must outlive the registration or at
    // least the last send that can reach it. A failed ASSERT here leaves this helper but not the
    // calling test.
    ASSERT_EQ(host_.AddHandler(
                  receiver, msgClass, source, filter,
                  [calls, answer](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
                    ++*calls;
                    return answer;
                  }),
              ERR_OK);
  }

  // Owns the objects below; those a test leaves open are closed when the host is destroyed.
  framework::Host host_;
  HostObject* parent_ = nullptr;
  HostObject* sender_ = nullptr;
  HostObject* senderChild_ = nullptr;
  HostObject* unrelated_ = nullptr;
  HostObject* listener_ = nullptr;
};

// Names a fixture object in the case table; the test's switch turns it into the pointer, with
// kNone as null, meaning any source.
enum class Source { kNone, kSender, kParent, kTaskManager, kRoot, kUnrelated, kSenderChild };

// One registration and whether a kClass message sent on sender_ should reach it. The msgClass
// field is the class the handler registers for, not the one that is sent.
struct RouteCase {
  const char* name;
  Source source;
  uint32_t filter;
  uint32_t msgClass;
  bool reached;
};

// A handler is reached if its class is the one sent, its source is null, the sender or an ancestor
// of the sender, and its filter is 0 or the sender's plug-in id. So parent_ as source matches, but
// senderChild_ does not, because lineage is followed upwards only. The task manager and the root
// count as ancestors too.
TEST_F(MessagesTest, RoutesBySourceLineageFilterAndClass) {
  const RouteCase cases[] = {
      {"anySource", Source::kNone, 0, kClass, true},
      {"sourceIsSender", Source::kSender, 0, kClass, true},
      {"sourceIsParent", Source::kParent, 0, kClass, true},
      {"sourceIsTaskManager", Source::kTaskManager, 0, kClass, true},
      {"sourceIsRoot", Source::kRoot, 0, kClass, true},
      {"sourceUnrelated", Source::kUnrelated, 0, kClass, false},
      {"sourceIsADescendant", Source::kSenderChild, 0, kClass, false},
      {"filterMatches", Source::kNone, PID_TRAFFIC_MONITOR, kClass, true},
      {"filterDiffers", Source::kNone, PID_POP3_PROTOCOLLER, kClass, false},
      {"otherClass", Source::kNone, 0, kOtherClass, false},
  };
  for (const RouteCase& c : cases) {
    HostObject* source = nullptr;
    switch (c.source) {
      case Source::kNone:
        break;
      case Source::kSender:
        source = sender_;
        break;
      case Source::kParent:
        source = parent_;
        break;
      case Source::kTaskManager:
        source = host_.TaskManager();
        break;
      case Source::kRoot:
        source = host_.Root();
        break;
      case Source::kUnrelated:
        source = unrelated_;
        break;
      case Source::kSenderChild:
        source = senderChild_;
        break;
    }
    std::atomic<int> calls{0};
    // Answers 1, so that the result of the send also tells whether the handler ran; with no
    // handler reached it is 0.
    Count(listener_, c.msgClass, source, c.filter, &calls, 1);
    const HostError answer = host::SendMessage(sender_, kClass, 7, nullptr, nullptr, 0);
    EXPECT_EQ(calls.load(), c.reached ? 1 : 0) << c.name;
    EXPECT_EQ(answer, c.reached ? 1 : 0) << c.name;
    // Has to happen in every round: the counter dies with the loop body, and a leftover handler
    // would also answer in the next case. It uses the class of the case, since one of them
    // registers for kOtherClass.
    host_.RemoveHandlers(listener_, c.msgClass);
  }
}

TEST_F(MessagesTest, HandlersGetTheMessageAsSent) {
  int payload = 5;
  HostObject* context = unrelated_;
  // Without this flag the test would pass if the handler, and the checks inside it, never ran.
  bool seen = false;
  ASSERT_EQ(host_.AddHandler(listener_, kClass, nullptr, 0,
                             [&](uint32_t msgClass, uint32_t msgId, HostObject* from,
                                 HostObject* ctx, void* buffer, int32_t size) {
                               seen = true;
                               EXPECT_EQ(msgClass, kClass);
                               EXPECT_EQ(msgId, 99u);
                               EXPECT_EQ(from, sender_);
                               EXPECT_EQ(ctx, context);
                               // The buffer is compared by address: the handler gets the sender's
                               // own memory, not a copy.
                               EXPECT_EQ(buffer, &payload);
                               EXPECT_EQ(size, MSG_BUFFER_RECORD);
                               return 0;
                             }),
            ERR_OK);
  host::SendMessage(sender_, kClass, 99, context, &payload, MSG_BUFFER_RECORD);
  EXPECT_TRUE(seen);
}

// The answers are listed in registration order, one handler for each; an empty list means that
// nobody listens.
struct AnswerCase {
  const char* name;
  std::vector<HostError> answers;
  HostError expected;
};

// For {0, 5, 7} the sender gets 5, yet the third handler still runs and order becomes 0, 1, 2. An
// error code counts as non-zero like other answers, so ERR_NOT_FOUND wins over a later 1.
TEST_F(MessagesTest, AnswerIsTheFirstNonZeroAndEveryHandlerRuns) {
  const AnswerCase cases[] = {
      {"none", {}, 0},
      {"allZero", {0, 0}, 0},
      {"firstNonZero", {0, 5, 7}, 5},
      {"failureFirst", {ERR_NOT_FOUND, 1}, ERR_NOT_FOUND},
  };
  for (const AnswerCase& c : cases) {
    std::vector<HostObject*> receivers;
    std::vector<int> order;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      HostObject* receiver = host_.NewObject(nullptr, 0);
      receivers.push_back(receiver);
      const HostError answer = c.answers[i];
      host_.AddHandler(
          receiver, kClass, nullptr, 0,
          [&order, i, answer](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
            order.push_back(static_cast<int>(i));
            return answer;
          });
    }
    EXPECT_EQ(host::SendMessage(sender_, kClass, 1, nullptr, nullptr, 0), c.expected) << c.name;
    std::vector<int> expectedOrder;
    for (size_t i = 0; i < c.answers.size(); ++i) expectedOrder.push_back(static_cast<int>(i));
    EXPECT_EQ(order, expectedOrder) << c.name;
    // Closing the receivers drops their handlers, which refer to the order vector of this round.
    for (HostObject* receiver : receivers) host::CloseObject(receiver);
  }
}

TEST_F(MessagesTest, ThrowingHostHandlerIsContained) {
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void. The exception must not travel through SendMessage to the sender, who gets ERR_UNEXPECTED
  // instead.
  host_.AddHandler(listener_, kClass, nullptr, 0,
                   [](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) -> HostError {
                     throw std::runtime_error("boom");
                   });
  EXPECT_EQ(host::SendMessage(sender_, kClass, 1, nullptr, nullptr, 0), ERR_UNEXPECTED);
}

TEST_F(MessagesTest, HandlersMaySendAndRegisterFromInsideAHandler) {
  std::atomic<int> inner{0};
  std::atomic<int> late{0};
  HostObject* lateReceiver = host_.NewObject(nullptr, 0);
  host_.AddHandler(listener_, kClass, nullptr, 0,
                   [&](uint32_t, uint32_t msgId, HostObject*, HostObject*, void*, int32_t) {
                     // Only message 1 takes this branch, so the later send with id 3 does not
                     // register a second late handler.
                     if (msgId == 1) {
                       // A nested send and a registration while this call runs.
                       EXPECT_EQ(host::SendMessage(sender_, kOtherClass, 2, nullptr, nullptr, 0),
                                 3);
                       // The receiver's handler is added to the class being sent at this moment,
                       // yet the running send must not pick it up.
                       Count(lateReceiver, kClass, nullptr, 0, &late);
                     }
                     return 0;
                   });
  // The answer 3 is what the nested send above expects to get back, separate from the outer
  // handler's 0.
  Count(listener_, kOtherClass, nullptr, 0, &inner, 3);
  host::SendMessage(sender_, kClass, 1, nullptr, nullptr, 0);
  EXPECT_EQ(inner.load(), 1);
  EXPECT_EQ(late.load(), 0);  // registered after the message went out
  host::SendMessage(sender_, kClass, 3, nullptr, nullptr, 0);
  EXPECT_EQ(late.load(), 1);
}

TEST_F(MessagesTest, HandlerMayRemoveItselfWhileRunning) {
  std::atomic<int> calls{0};
  host_.AddHandler(listener_, kClass, nullptr, 0,
                   [&](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
                     ++calls;
                     host_.RemoveHandlers(listener_, kClass);  // must not wait for itself
                     return 0;
                   });
  host::SendMessage(sender_, kClass, 1, nullptr, nullptr, 0);
  // Finds no handler any more, so the count stays at 1.
  host::SendMessage(sender_, kClass, 1, nullptr, nullptr, 0);
  EXPECT_EQ(calls.load(), 1);
}

// RemoveHandlers on one thread while the handler runs on another returns
// only after that call has returned, and no call starts after it.
TEST_F(MessagesTest, RemovingWaitsForCallsInProgress) {
  // The first event reports that the handler is running, the second allows it to return. Manual
  // reset keeps them signalled, so a wait that begins after the event was set still succeeds.
  platform::Handle entered = platform::CreateManualResetEvent(false);
  platform::Handle release = platform::CreateManualResetEvent(false);
  std::atomic<bool> removed{false};
  std::atomic<bool> removedBeforeReturn{false};
  std::atomic<int> calls{0};
  host_.AddHandler(listener_, kClass, nullptr, 0,
                   [&](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
                     ++calls;
                     platform::SetEvent(entered);
                     platform::WaitForObject(release, kGenerousMs);
                     // Read as the last step before returning: true would mean that RemoveHandlers
                     // had come back while this call was still in progress.
                     removedBeforeReturn = removed.load();
                     return 0;
                   });
  std::thread sending([&] { host::SendMessage(sender_, kClass, 1, nullptr, nullptr, 0); });
  // The removal may start only once the handler is inside its call; otherwise it could win the
  // race and leave nothing to wait for.
  ASSERT_EQ(platform::WaitForObject(entered, kGenerousMs), platform::WaitResult::kSignalled);
  std::thread removing([&] {
    host_.RemoveHandlers(listener_, kClass);
    removed = true;
  });
  // Lets the handler finish, and with it the removal that waits for it.
  platform::SetEvent(release);
  removing.join();
  sending.join();
  EXPECT_FALSE(removedBeforeReturn.load());
  // A send after the removal must not start another call, so the count stays at 1.
  host::SendMessage(sender_, kClass, 1, nullptr, nullptr, 0);
  EXPECT_EQ(calls.load(), 1);
  // Both threads are joined and the handler is gone, so nobody can still use the events.
  platform::CloseHandle(entered);
  platform::CloseHandle(release);
}

TEST_F(MessagesTest, ClosingAReceiverOrSourceDropsItsHandlers) {
  std::atomic<int> calls{0};
  HostObject* receiver = host_.NewObject(nullptr, 0);
  // Listens to any source, so a send on sender_ would reach it if closing the receiver did not
  // drop it.
  Count(receiver, kClass, nullptr, 0, &calls);
  HostObject* source = host_.NewObject(nullptr, 0);
  HostObject* fromSource = host_.NewObject(source, 0);
  Count(listener_, kClass, source, 0, &calls);
  host::CloseObject(receiver);
  host::CloseObject(source);
  host::SendMessage(sender_, kClass, 1, nullptr, nullptr, 0);
  EXPECT_EQ(calls.load(), 0);
  (void)fromSource;
}

// Handlers run in the order they were registered, whatever source each
// names: any source, the sender, an ancestor of it.
TEST_F(MessagesTest, HandlersOfEverySourceRunInRegistrationOrder) {
  std::vector<std::string> order;
  // Builds a handler that appends its label and answers 0. It keeps only the pointer, which is
  // fine for the string literals passed below.
  auto record = [&order](const char* name) {
    return [&order, name](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
      order.push_back(name);
      return 0;
    };
  };
  HostObject* a = host_.NewObject(nullptr, 0);
  HostObject* b = host_.NewObject(nullptr, 0);
  // Labels read receiver/source. Receivers and kinds of source are interleaved on purpose: an
  // implementation that grouped handlers by either would produce another order.
  host_.AddHandler(a, kClass, parent_, 0, record("a/parent"));
  host_.AddHandler(b, kClass, nullptr, 0, record("b/any"));
  host_.AddHandler(a, kClass, sender_, 0, record("a/sender"));
  host_.AddHandler(b, kClass, host_.Root(), 0, record("b/root"));
  host_.AddHandler(a, kClass, nullptr, PID_TRAFFIC_MONITOR, record("a/any/filtered"));
  host_.AddHandler(b, kClass, sender_, 0, record("b/sender"));
  // Registered for the other class, so it is missing from the first result and shows up only after
  // the kOtherClass send below.
  host_.AddHandler(b, kOtherClass, sender_, 0, record("b/sender/other"));
  host::SendMessage(sender_, kClass, 1, nullptr, nullptr, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"a/parent", "b/any", "a/sender", "b/root",
                                             "a/any/filtered", "b/sender"}));
  // Removing a receiver's handlers of one class leaves its others and the
  // other receivers' in their order.
  order.clear();
  // Takes away the three kClass handlers of a at once, whatever source they name.
  host_.RemoveHandlers(a, kClass);
  host::SendMessage(sender_, kClass, 1, nullptr, nullptr, 0);
  host::SendMessage(sender_, kOtherClass, 1, nullptr, nullptr, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"b/any", "b/root", "b/sender", "b/sender/other"}));
}

// Many receivers, each listening to an object of its own (as the traffic
// monitor's sessions do): a message sent on one of them reaches its own
// receiver and those listening to any source, nothing else.
TEST_F(MessagesTest, ManyReceiversEachWithASourceOfItsOwn) {
  constexpr int kReceivers = 300;
  std::vector<HostObject*> targets;
  std::vector<int> calls(kReceivers, 0);
  int broadcast = 0;
  // Registered first but answers 0, so the target's own answer is still the first non-zero one.
  host_.AddHandler(listener_, kClass, nullptr, 0,
                   [&](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
                     ++broadcast;
                     return 0;
                   });
  for (int i = 0; i < kReceivers; ++i) {
    HostObject* target = host_.NewObject(parent_, 0);
    targets.push_back(target);
    // Each target is both receiver and source. The targets are siblings under parent_, not
    // ancestors of one another, so a message on one does not reach the next.
    host_.AddHandler(target, kClass, target, 0,
                     [&calls, i](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
                       ++calls[i];
                       // One more than the index, so that target 0 also gives an answer different
                       // from "nobody answered".
                       return static_cast<HostError>(i + 1);
                     });
  }
  for (int i = 0; i < kReceivers; i += 7) {
    EXPECT_EQ(host::SendMessage(targets[i], kClass, 1, nullptr, nullptr, 0), i + 1);
  }
  for (int i = 0; i < kReceivers; ++i) EXPECT_EQ(calls[i], i % 7 == 0 ? 1 : 0) << i;
  // Indices 0, 7, up to 294 make 43 sends, and (300 + 6) / 7 is 43 in integer division.
  EXPECT_EQ(broadcast, (kReceivers + 6) / 7);
  // Closing every other target drops its handler only.
  for (int i = 0; i < kReceivers; i += 2) host::CloseObject(targets[i]);
  // Starts a new count, in which the odd targets get one call each and the closed even ones none.
  std::fill(calls.begin(), calls.end(), 0);
  for (int i = 1; i < kReceivers; i += 2) {
    EXPECT_EQ(host::SendMessage(targets[i], kClass, 1, nullptr, nullptr, 0), i + 1);
  }
  for (int i = 0; i < kReceivers; ++i) EXPECT_EQ(calls[i], i % 2) << i;
}

// A handler that removes or closes a later receiver during a send: the later
// one is not called (the send does not wait for itself either).
TEST_F(MessagesTest, ReceiversRemovedOrClosedDuringASendAreSkipped) {
  // Three ways to take away the second handler from inside the first one, while the send that
  // would reach both is under way.
  enum class How { kRemoveHandlers, kCloseReceiver, kCloseSource };
  for (How how : {How::kRemoveHandlers, How::kCloseReceiver, How::kCloseSource}) {
    HostObject* first = host_.NewObject(nullptr, 0);
    HostObject* second = host_.NewObject(nullptr, 0);
    HostObject* third = host_.NewObject(nullptr, 0);
    HostObject* source = host_.NewObject(parent_, 0);
    // Being a child of source, it brings the second handler into the route by lineage until that
    // handler is dropped.
    HostObject* sentOn = host_.NewObject(source, 0);
    std::vector<int> order;
    // Registered before the other two, so it runs first and can act before the second handler's
    // turn.
    host_.AddHandler(first, kClass, nullptr, 0,
                     [&, how](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
                       order.push_back(1);
                       switch (how) {
                         case How::kRemoveHandlers:
                           host_.RemoveHandlers(second, kClass);
                           break;
                         case How::kCloseReceiver:
                           host::CloseObject(second);
                           break;
                         case How::kCloseSource:
                           host::CloseObject(source);  // also closes sentOn
                           break;
                       }
                       return 0;
                     });
    host_.AddHandler(second, kClass, source, 0,
                     [&](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
                       order.push_back(2);
                       return 0;
                     });
    // Must still be called, even when the object the message was sent on has been closed by the
    // first handler.
    host_.AddHandler(third, kClass, nullptr, 0,
                     [&](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
                       order.push_back(3);
                       return 0;
                     });
    host::SendMessage(sentOn, kClass, 1, nullptr, nullptr, 0);
    EXPECT_EQ(order, (std::vector<int>{1, 3})) << static_cast<int>(how);
    for (HostObject* object : {first, second, third, source}) {
      // Depending on the case, the first handler has already closed one of these; only live ones
      // are closed here, which also drops their handlers before order goes away.
      if (host::CheckObject(host_.Root(), object) >= 0) host::CloseObject(object);
    }
  }
}

TEST_F(MessagesTest, ConcurrentSendsWhileHandlersComeAndGo) {
  constexpr int kSenders = 4;
  constexpr int kMessages = 2000;
  std::atomic<int> stable{0};
  // Registered before the threads start and left alone, so every send has to reach it.
  Count(listener_, kClass, nullptr, 0, &stable);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    HostObject* receiver = host_.NewObject(nullptr, 0);
    // Lives on this thread's stack although the senders' threads increment it. That works because
    // RemoveHandlers returns only after running calls have ended.
    std::atomic<int> ignored{0};
    while (!stop) {
      host_.AddHandler(receiver, kClass, nullptr, 0,
                       [&ignored](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
                         ++ignored;
                         return 0;
                       });
      host_.RemoveHandlers(receiver, kClass);
    }
    host::CloseObject(receiver);
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      for (int m = 0; m < kMessages; ++m) {
        host::SendMessage(sender_, kClass, 1, nullptr, nullptr, 0);
      }
    });
  }
  // The senders finish before stop is set, so handlers keep coming and going during the whole run
  // of sends.
  for (auto& thread : senders) thread.join();
  stop = true;
  churn.join();
  // 4 senders with 2000 messages each make 8000 calls, none lost or doubled by the changes around
  // them.
  EXPECT_EQ(stable.load(), kSenders * kMessages);
}

}  // namespace
