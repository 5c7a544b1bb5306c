// Per-thread message queues and the waits that keep them moving, in the shape of Win32's thread
// message queue: any thread posts a message to another thread's queue, the owning thread
// removes and dispatches its messages, and PumpWait waits for one of several events while it
// keeps dispatching (so a thread that owns windows never freezes while a worker starts).
//
// Worker threads get their queue on first use. The desktop shell's thread runs the Qt event
// loop instead: it installs an IThreadMessagePump on itself, and PumpWait on that thread then
// waits through the hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Event.h"

namespace platform {

inline constexpr unsigned WM_QUIT = 0x0012;
inline constexpr unsigned WM_APP = 0x8000;

// One posted message. Dispatching it runs its handler, when it has one.
struct CThreadMessage {
  unsigned message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  std::function<void(const CThreadMessage&)> handler;
};

// A thread's queue: Post from any thread, Peek from the owning thread.
class CMessageQueue {
public:
  CMessageQueue() = default;
  CMessageQueue(const CMessageQueue&) = delete;
  CMessageQueue& operator=(const CMessageQueue&) = delete;

  void Post(CThreadMessage message);
  // Removes the oldest message into `out`; false when none waits.
  bool Peek(CThreadMessage& out);
  // Set by every Post; the owner's waits wake on it (auto reset).
  CEvent& InputEvent() { return m_input; }

private:
  std::mutex m_lock;  // guards m_messages
  std::deque<CThreadMessage> m_messages;
  CEvent m_input{false};
};

using MessageQueueRef = std::shared_ptr<CMessageQueue>;

// The calling thread's queue, made on first use. A reference outlives the thread, so posting
// to a thread that has ended is harmless (the message is never dispatched).
MessageQueueRef GetThreadMessageQueue();
// Posts to a thread's queue; false when there is no queue.
bool PostThreadMessage(const MessageQueueRef& queue, CThreadMessage message);
// Posts WM_QUIT to the calling thread's own queue.
void PostQuitMessage(int exitCode = 0);

// Removes and dispatches, oldest first, every message waiting in the calling thread's queue.
// False when WM_QUIT was among them: it is removed, and the messages after it stay queued.
bool DispatchThreadMessages();

// Waits up to timeoutMs for one of the events or for a message posted to the calling thread
// (MsgWaitForMultipleObjects): the lowest signalled index, `count` when a message arrived
// first, or WAIT_TIMEOUT.
int MsgWaitForAny(CEvent* const* events, size_t count, uint32_t timeoutMs);
int MsgWaitForAny(std::initializer_list<CEvent*> events, uint32_t timeoutMs);

// The waiting hook of a thread whose messages another event loop carries (the Qt shell).
class IThreadMessagePump {
public:
  virtual ~IThreadMessagePump() = default;
  // Keeps the thread's event loop running until one of the handles is signalled, and returns
  // the lowest signalled index; -1 when the application is quitting.
  virtual int PumpWait(size_t count, CEvent* const* handles) = 0;
};

// Installs the hook for the calling thread (not owned; nullptr restores the own queue).
void SetThreadMessagePump(IThreadMessagePump* pump);

// Waits, without a time limit, for one of the handles while dispatching the calling thread's
// messages: first every waiting message is dispatched (WM_QUIT among them returns -1 at once,
// even when a handle is signalled), then the wait ends on a handle (its index; the lowest one
// when several are signalled) or on a new message (dispatched, and the wait goes on).
int PumpWait(size_t count, CEvent* const* handles);
int PumpWait(std::initializer_list<CEvent*> handles);

}  // namespace platform
