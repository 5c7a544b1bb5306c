// The traffic messages that the workers post to the traffic view (WM_APP + n in the window's
// own numbering), and the line each one adds to the traffic list.
#pragma once

enum : int {
  WM_START_INTERFACES = 1,
  WM_UPDATE_STATUS = 2,
  WM_CONFIRM_STOP = 3,
  WM_AUTH_REQUEST_SENT = 4,
  WM_DIAL_REQUEST_SENT = 5,
  WM_AUTH_RESPONSE_RECEIVED = 6,
  WM_DIAL_RESPONSE_RECEIVED = 7,
  WM_SHOW_OFFLINE = 8,
  WM_DISCOVERY_RESPONSE_RECEIVED = 9,
  WM_DISCOVERY_REQUEST_SENT = 12,
  WM_TRAY_NOTIFY = 15,
};

// The traffic line of a line message; nullptr for any other message.
inline const char* TrafficLineText(int message) {
  switch (message) {
    case WM_AUTH_REQUEST_SENT:
      return "Sending Auth Request to ValueLink.";
    case WM_DIAL_REQUEST_SENT:
      return "Sending Auth Request (Dial) to ValueLink.";
    case WM_AUTH_RESPONSE_RECEIVED:
      return "Auth Response Received from ValueLink.";
    case WM_DIAL_RESPONSE_RECEIVED:
      return "Auth Response Received (Dial) from ValueLink.";
    case WM_DISCOVERY_RESPONSE_RECEIVED:
      return "Service Discovery Response Received from ValueLink.(Pinging Servers will commence.)";
    case WM_DISCOVERY_REQUEST_SENT:
      return "Sending Service Discovery Request to ValueLink.";
    default:
      return nullptr;
  }
}

inline constexpr char kOfflineTitle[] = "Brimtoll (ValueLink)      OFFLINE       OFFLINE";
inline constexpr char kVersionText[] = "VL 5.04";
