/*
 * Splits a portal server setting into host and port and words the error texts that name the
 * setting. The result is built in a local copy, so *server changes only on success.
 */
#include "comms/portal/PortalSettings.h"

#include "core/TextHelpers.h"

namespace {

std::string InvalidText(const std::string& key, const char* why) {
  return std::string("invalid setting [") + kPortalSettingsSection + "] " + key + ": " + why;
}

}  // namespace

bool ParsePortalServer(const std::string& key, const std::string& value, CPortalServer* server, std::string* error) {
  CPortalServer parsed;
  // Without a colon, rfind gives npos, so the whole value becomes the host and the port keeps its
  // default.
  const size_t colon = value.rfind(':');
  parsed.host = value.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = value.substr(colon + 1);
    // The five-character limit comes before std::stoul, so at most 99999 reaches the range test
    // and the conversion cannot overflow.
    if (port.empty() || port.size() > 5 || !IsAllDigits(port) || std::stoul(port) < 1 || std::stoul(port) > 65535) {
      *error = InvalidText(key, "the port after ':' must be a number from 1 to 65535");
      return false;
    }
    parsed.port = static_cast<uint16_t>(std::stoul(port));
  }
  if (parsed.host.empty()) {
    *error = InvalidText(key, "no host name");
    return false;
  }
  *server = parsed;
  return true;
}

std::string MissingPortalSettingText(const std::string& key) {
  return std::string("missing required setting [") + kPortalSettingsSection + "] " + key;
}
