// CTrafficSink: where the host-side workers report their traffic (the lines of the desktop
// window's traffic list). The desktop shell installs its own sink; until one is installed the
// default sink writes each line to the log. Post may be called from any thread at any time.
#pragma once

#include <string>

// The WM_APP offsets of the traffic messages.
enum : int {
  TRAFFIC_REFRESH_TITLE = 2,
  TRAFFIC_AUTH_REQUEST_SENT = 4,
  TRAFFIC_DIAL_REQUEST_SENT = 5,
  TRAFFIC_AUTH_RESPONSE_RECEIVED = 6,
  TRAFFIC_DIAL_RESPONSE_RECEIVED = 7,
  TRAFFIC_SHOW_OFFLINE = 8,
  TRAFFIC_DISCOVERY_RESPONSE_RECEIVED = 9,
  TRAFFIC_DISCOVERY_REQUEST_SENT = 12,
};

class CTrafficSink {
public:
  virtual ~CTrafficSink() = default;
  // n is the WM_APP offset of the traffic message; text is its traffic line ("" for none).
  virtual void Post(int message, const std::string& text) = 0;
};

// The sink in force (the logging sink unless one was set).
CTrafficSink& GetTrafficSink();
// Installs a sink (null: the logging sink again). The sink must outlive its use.
void SetTrafficSink(CTrafficSink* sink);

// The traffic line of a message ("" for the title messages).
std::string TrafficLineText(int message);
// Posts the message with its traffic line to the sink in force.
void PostTraffic(int message);
