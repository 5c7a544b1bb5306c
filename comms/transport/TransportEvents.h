// The two process-wide events that tie the host-side workers together. Both are manual-reset and
// start not signalled; nothing locks them: readers test them with a zero wait or a timed wait.
//   g_ValueLinkStopEvent: the ValueLink worker is stopping; host-side receives and dial waits end
//                         and no new request thread starts while it is set.
//   g_DialLineUpEvent:    the dial-backup worker holds an open modem line.
#pragma once

#include "platform/Event.h"

extern platform::CEvent g_ValueLinkStopEvent;
extern platform::CEvent g_DialLineUpEvent;

// True while a dial-backup worker runs (set by its Start, cleared by its Stop).
bool IsDialWorkerRunning();
void SetDialWorkerRunning(bool running);
