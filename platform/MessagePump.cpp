/*
 * Gives each thread a lazily made queue and waits that dispatch it. Post appends a message and
 * sets the queue's input event; PumpWait drains the queue, then sleeps on the caller's handles
 * plus that event, and repeats until a handle is signalled or WM_QUIT is taken. A thread with an
 * installed hook hands the whole wait to it.
 */
#include "platform/MessagePump.h"

namespace platform {

namespace {
thread_local MessageQueueRef t_queue;
thread_local IThreadMessagePump* t_pump = nullptr;
}  // namespace

void CMessageQueue::Post(CThreadMessage message) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_messages.push_back(std::move(message));
  }
  // Set after the message is queued, so a woken owner finds it. Several posts may merge into one
  // wake, which is why the dispatcher empties the queue.
  m_input.Set();
}

bool CMessageQueue::Peek(CThreadMessage& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_messages.empty()) return false;
  out = std::move(m_messages.front());
  m_messages.pop_front();
  return true;
}

MessageQueueRef GetThreadMessageQueue() {
  if (!t_queue) t_queue = std::make_shared<CMessageQueue>();
  return t_queue;
}

bool PostThreadMessage(const MessageQueueRef& queue, CThreadMessage message) {
  if (!queue) return false;
  queue->Post(std::move(message));
  return true;
}

void PostQuitMessage(int exitCode) {
  CThreadMessage quit;
  quit.message = WM_QUIT;
  quit.wParam = static_cast<uintptr_t>(exitCode);
  GetThreadMessageQueue()->Post(std::move(quit));
}

bool DispatchThreadMessages() {
  const MessageQueueRef queue = GetThreadMessageQueue();
  CThreadMessage message;
  while (queue->Peek(message)) {
    if (message.message == WM_QUIT) return false;
    // Runs with the queue unlocked, so a handler may post to its own queue; that message is
    // dispatched in this same loop.
    if (message.handler) message.handler(message);
  }
  return true;
}

int MsgWaitForAny(CEvent* const* events, size_t count, uint32_t timeoutMs) {
  const MessageQueueRef queue = GetThreadMessageQueue();
  std::vector<CEvent*> handles(events, events + count);
  handles.push_back(&queue->InputEvent());  // last: a signalled handle is reported first
  return WaitForAny(handles, timeoutMs);
}

int MsgWaitForAny(std::initializer_list<CEvent*> events, uint32_t timeoutMs) {
  return MsgWaitForAny(events.begin(), events.size(), timeoutMs);
}

void SetThreadMessagePump(IThreadMessagePump* pump) { t_pump = pump; }

int PumpWait(size_t count, CEvent* const* handles) {
  if (t_pump != nullptr) return t_pump->PumpWait(count, handles);
  for (;;) {
    if (!DispatchThreadMessages()) return -1;
    // A message posted after the drain has left the input event set, so this wait returns at once.
    const int result = MsgWaitForAny(handles, count, INFINITE);
    // With two handles, 0 and 1 are the caller's; 2 is the input event and goes round again.
    if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + static_cast<int>(count)) return result - WAIT_OBJECT_0;
    // New input (or a wake with nothing left to read): dispatch and wait again.
  }
}

int PumpWait(std::initializer_list<CEvent*> handles) { return PumpWait(handles.size(), handles.begin()); }

}  // namespace platform
