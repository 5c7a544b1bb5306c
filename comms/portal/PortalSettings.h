// The [portal] settings of tessgate.ini that the parameter download reads: the primary and
// secondary portal servers (a host name, or host:port when the portal listens on another port
// than 443) and the device identity sent with every parameter request. The certificate check
// uses the host name alone, never the port.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char kPortalSettingsSection[] = "portal";
inline constexpr char kPortalPrimaryServerKey[] = "primary_server";
inline constexpr char kPortalSecondaryServerKey[] = "secondary_server";
inline constexpr char kPortalDeviceIdKey[] = "device_id";
inline constexpr char kPortalMachineIdKey[] = "machine_id";

// The port of a portal server named without one.
inline constexpr uint16_t kPortalDefaultPort = 443;

struct CPortalServer {
  std::string host;
  uint16_t port = kPortalDefaultPort;
};

// Reads "host" or "host:port" (port 1 to 65535) of the setting `key`. False for an empty host or
// a bad port, with "invalid setting [portal] <key>: <why>" in *error (the value is not repeated).
bool ParsePortalServer(const std::string& key, const std::string& value, CPortalServer* server, std::string* error);

// The text that names a setting the download needs but does not have.
std::string MissingPortalSettingText(const std::string& key);
