#include "comms/TransportEvents.h"

// CEvent's constructor only sets two fields; the descriptor behind GetPollFd is made on first use.
platform::CEvent g_ValueLinkStopEvent(true, false);
platform::CEvent g_DialLineUpEvent(true, false);
