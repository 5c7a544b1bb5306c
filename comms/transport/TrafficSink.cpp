/*
 * Pairs a traffic message with its fixed text and passes it to the installed sink, or to the
 * logging sink while the installed pointer is null.
 */
#include "comms/transport/TrafficSink.h"

#include <atomic>

#include "core/Logger.h"

namespace {

class CLoggingTrafficSink : public CTrafficSink {
public:
  void Post(int, const std::string& text) override {
    if (!text.empty()) WriteLog(GetLogger(), "%s", text.c_str());
  }
};

CLoggingTrafficSink& LoggingSink() {
  static CLoggingTrafficSink sink;
  return sink;
}

std::atomic<CTrafficSink*> g_sink{nullptr};

}  // namespace

CTrafficSink& GetTrafficSink() {
  // Loaded once: a second load after the test could find null if another thread resets the sink in
  // between.
  CTrafficSink* sink = g_sink.load();
  return sink ? *sink : LoggingSink();
}

void SetTrafficSink(CTrafficSink* sink) { g_sink.store(sink); }

std::string TrafficLineText(int message) {
  switch (message) {
    case TRAFFIC_AUTH_REQUEST_SENT:
      return "Sending Auth Request to ValueLink.";
    case TRAFFIC_DIAL_REQUEST_SENT:
      return "Sending Auth Request (Dial) to ValueLink.";
    case TRAFFIC_AUTH_RESPONSE_RECEIVED:
      return "Auth Response Received from ValueLink.";
    case TRAFFIC_DIAL_RESPONSE_RECEIVED:
      return "Auth Response Received (Dial) from ValueLink.";
    case TRAFFIC_DISCOVERY_RESPONSE_RECEIVED:
      return "Service Discovery Response Received from ValueLink.(Pinging Servers will commence.)";
    case TRAFFIC_DISCOVERY_REQUEST_SENT:
      return "Sending Service Discovery Request to ValueLink.";
    default:
      // TRAFFIC_REFRESH_TITLE and TRAFFIC_SHOW_OFFLINE end here; PostTraffic still posts them,
      // with empty text, which the logging sink skips.
      return "";
  }
}

void PostTraffic(int message) { GetTrafficSink().Post(message, TrafficLineText(message)); }
