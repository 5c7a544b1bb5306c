#include "comms/transport/TransportEvents.h"

#include <atomic>

// CEvent's constructor only sets two fields; the descriptor behind GetPollFd is made on first use.
platform::CEvent g_ValueLinkStopEvent(true, false);
platform::CEvent g_DialLineUpEvent(true, false);

namespace {
std::atomic<bool> g_dialWorkerRunning{false};
}

bool IsDialWorkerRunning() { return g_dialWorkerRunning.load(); }
void SetDialWorkerRunning(bool running) { g_dialWorkerRunning.store(running); }
