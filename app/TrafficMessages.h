// The window's own private messages beside the traffic messages the workers post
// (comms/transport/TrafficSink.h): the offsets within WM_APP that the view and the frame handle.
#pragma once

#include "core/ProgramIdentity.h"

#include "comms/transport/TrafficSink.h"

enum : int {
  WM_START_INTERFACES = 1,
  WM_UPDATE_STATUS = TRAFFIC_REFRESH_TITLE,
  WM_CONFIRM_STOP = 3,
  WM_AUTH_REQUEST_SENT = TRAFFIC_AUTH_REQUEST_SENT,
  WM_DIAL_REQUEST_SENT = TRAFFIC_DIAL_REQUEST_SENT,
  WM_AUTH_RESPONSE_RECEIVED = TRAFFIC_AUTH_RESPONSE_RECEIVED,
  WM_DIAL_RESPONSE_RECEIVED = TRAFFIC_DIAL_RESPONSE_RECEIVED,
  WM_SHOW_OFFLINE = TRAFFIC_SHOW_OFFLINE,
  WM_DISCOVERY_RESPONSE_RECEIVED = TRAFFIC_DISCOVERY_RESPONSE_RECEIVED,
  WM_DISCOVERY_REQUEST_SENT = TRAFFIC_DISCOVERY_REQUEST_SENT,
  WM_TRAY_NOTIFY = 15,
};

inline constexpr char kOfflineTitle[] = "Brimtoll (ValueLink)      OFFLINE       OFFLINE";
