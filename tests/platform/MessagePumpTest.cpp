/*
 * Checks how a thread waits for events while still serving its own message queue. Messages carry a
 * handler that records a name when it is dispatched, so the order of the names shows what the pump
 * ran and when it stopped. PumpWait returns the index of a set handle or -1 for a quit, while
 * MsgWaitForAny also returns when a message is waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/MessagePump.h"
#include "platform/Thread.h"

using platform::CEvent;
using platform::CThreadMessage;

namespace {

// The handler keeps a reference to seen but its own copy of name, so seen must outlive the
// dispatch of the message.
CThreadMessage Note(std::vector<std::string>& seen, const std::string& name) {
  CThreadMessage m;
  m.message = platform::WM_APP + 1;
  m.handler = [&seen, name](const CThreadMessage&) { seen.push_back(name); };
  return m;
}

// Each test runs on a thread of its own so no message is left in the test runner's queue.
template <typename Body>
void OnFreshThread(Body body) {
  platform::CThread thread;
  ASSERT_TRUE(thread.Start(body));
  // Joined before returning, so a body may use the caller's locals by reference.
  thread.Join();
}

}  // namespace

TEST(PumpWait, SignalledHandleReturnsItsIndexAfterDispatchingWaitingMessages) {
  OnFreshThread([] {
    std::vector<std::string> seen;
    platform::PostThreadMessage(platform::GetThreadMessageQueue(), Note(seen, "a"));
    platform::PostThreadMessage(platform::GetThreadMessageQueue(), Note(seen, "b"));
    // The second argument creates started and stop already set, at indexes 1 and 2, so the lowest
    // set index is 1.
    CEvent failed(false), started(true, true), stop(false, true);
    EXPECT_EQ(platform::PumpWait({&failed, &started, &stop}), 1) << "lowest signalled index";
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  });
}

TEST(PumpWait, QuitInTheQueueWinsOverASignalledHandle) {
  OnFreshThread([] {
    std::vector<std::string> seen;
    auto queue = platform::GetThreadMessageQueue();
    platform::PostThreadMessage(queue, Note(seen, "before"));
    platform::PostQuitMessage();
    // Posted behind the quit, so PumpWait stops before it and leaves it queued for the later
    // dispatch call.
    platform::PostThreadMessage(queue, Note(seen, "after"));
    CEvent set(true, true);
    EXPECT_EQ(platform::PumpWait({&set}), -1);
    EXPECT_EQ(seen, (std::vector<std::string>{"before"}));
    EXPECT_TRUE(platform::DispatchThreadMessages()) << "the quit was taken out";
    EXPECT_EQ(seen, (std::vector<std::string>{"before", "after"}));
  });
}

TEST(PumpWait, MessagesPostedDuringTheWaitAreDispatchedUntilAHandleIsSet) {
  OnFreshThread([] {
    auto queue = platform::GetThreadMessageQueue();
    CEvent done(false);
    std::vector<std::string> seen;
    platform::CThread poster;
    ASSERT_TRUE(poster.Start([&] {
      platform::PostThreadMessage(queue, Note(seen, "one"));
      CThreadMessage last = Note(seen, "two");
      // Copied before the handler is replaced, so that the new one can still record "two" and only
      // then set done.
      auto note = last.handler;
      last.handler = [note, &done](const CThreadMessage& m) {
        note(m);
        done.Set();  // set while the pump is dispatching on its own thread
      };
      platform::PostThreadMessage(queue, std::move(last));
    }));
    // Only the handler of the second message sets done, so a return of 0 proves that the wait went
    // on dispatching. The names are added on this thread, which is why seen needs no lock.
    EXPECT_EQ(platform::PumpWait({&done}), 0);
    poster.Join();
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  });
}

TEST(MsgWaitForAny, ReportsHandlesInputAndTimeOut) {
  OnFreshThread([] {
    CEvent stop(false);
    EXPECT_EQ(platform::MsgWaitForAny({&stop}, 0), platform::WAIT_TIMEOUT);
    platform::PostThreadMessage(platform::GetThreadMessageQueue(), CThreadMessage{});
    EXPECT_EQ(platform::MsgWaitForAny({&stop}, platform::INFINITE), 1) << "input is reported as the count";
    // Takes the message out, so the next step starts from an empty queue.
    EXPECT_TRUE(platform::DispatchThreadMessages());
    stop.Set();
    platform::PostThreadMessage(platform::GetThreadMessageQueue(), CThreadMessage{});
    EXPECT_EQ(platform::MsgWaitForAny({&stop}, platform::INFINITE), 0) << "a handle comes before input";
  });
}

TEST(PumpWait, InstalledHookCarriesTheWait) {
  struct CPump : platform::IThreadMessagePump {
    size_t calls = 0;
    int PumpWait(size_t count, CEvent* const* handles) override {
      ++calls;
      // Returns the index from WaitForAny over the same handles in the same order, so b gives 1.
      return platform::WaitForAny(std::vector<CEvent*>(handles, handles + count));
    }
  };
  OnFreshThread([] {
    CPump pump;
    platform::SetThreadMessagePump(&pump);
    platform::PostQuitMessage();  // the own queue is not looked at while the hook is installed
    CEvent a(false), b(true, true);
    EXPECT_EQ(platform::PumpWait({&a, &b}), 1);
    EXPECT_EQ(pump.calls, 1u);
    // The pump is a local of this thread's function, so the hook is removed before the pump goes
    // out of scope.
    platform::SetThreadMessagePump(nullptr);
    // The quit posted earlier is still queued and b is manual-reset and still set; without the
    // hook the quit wins.
    EXPECT_EQ(platform::PumpWait({&a, &b}), -1);
  });
}

TEST(PostThreadMessage, PostingToAnEndedThreadIsHarmless) {
  platform::MessageQueueRef queue;
  OnFreshThread([&] { queue = platform::GetThreadMessageQueue(); });
  // The reference held here keeps the queue usable after its thread has ended; a null reference is
  // refused instead.
  EXPECT_TRUE(platform::PostThreadMessage(queue, CThreadMessage{}));
  EXPECT_FALSE(platform::PostThreadMessage(nullptr, CThreadMessage{}));
}
