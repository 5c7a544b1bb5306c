// Feeds hostile service-discovery replies to the discovery list: the URLs the reply names, the
// check that keeps only plain "host" or "host:port" texts, the split into name and port, and
// the host list that the fastest hosts go into. Checks: a text accepted as plain splits into a
// non-empty name without blanks, control characters, '/', '\\' or '@' and a port of 1 to 65535, it
// joins back to a text that splits the same way, and the host list hands out what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "comms/datawire/HostList.h"
#include "comms/datawire/VxnText.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzWorkFolder.h"

namespace {

void CheckPlainHost(const std::string& text) {
  std::string name;
  uint16_t port = 0;
  const bool plain = IsPlainHostText(text);
  Require(SplitHostText(text, 443, &name, &port) == plain);
  if (!plain) return;
  Require(!name.empty() && port != 0);
  for (char c : name) Require(static_cast<unsigned char>(c) > ' ' && c != 0x7F && c != '/' && c != '@' && c != '\\');
  std::string again;
  uint16_t againPort = 0;
  Require(SplitHostText(name + ":" + std::to_string(port), 443, &again, &againPort));
  Require(again == name && againPort == port);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> urls = DiscoveryUrls(reply);
  std::vector<std::string> kept;
  for (const std::string& url : urls) {
    CheckPlainHost(url);
    if (IsPlainHostText(url)) kept.push_back(url);
  }

  CHostList hosts;
  const std::string primary = kept.size() > 0 ? kept[0] : "";
  const std::string secondary = kept.size() > 1 ? kept[1] : "";
  Require(hosts.SetHosts(primary, secondary) == !kept.empty());
  std::string host;
  if (kept.empty()) {
    Require(!hosts.GetCurrent(host));
    return 0;
  }
  // The primary host first, then the other one, then round to the primary again.
  Require(hosts.GetCurrent(host) && host == primary);
  Require(hosts.Next(host) && host == (secondary.empty() ? primary : secondary));
  Require(hosts.Next(host) && host == primary);
  return 0;
}
