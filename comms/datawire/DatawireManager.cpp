// Service discovery makes up to three connections before the pings (parameter 7, then 8, then
// the exchange on the one that connected) and one per discovered URL; the discovery connection
// stays open while the URLs are pinged. Host texts from the parameters and from the discovery
// reply are used only when they are a plain host or host:port; anything else is skipped and
// logged.
#include "comms/datawire/DatawireManager.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "comms/datawire/DatawireClient.h"
#include "comms/datawire/HostList.h"
#include "comms/datawire/VxnText.h"
#include "comms/tls/SspiInterface.h"
#include "comms/transport/TrafficSink.h"
#include "core/Logger.h"
#include "core/ServiceId.h"
#include "engine/Request.h"
#include "engine/StanFile.h"
#include "params/ParamStore.h"
#include "platform/Tick.h"

namespace {

// A text from outside as it may go into one log line.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// The elapsed time plus the host's own time; a sum past the largest int stays there, so a host
// that names a huge time is ranked last rather than first.
int PingScore(uint32_t elapsedMs, int transactionTimeMs) {
  const int64_t sum = static_cast<int64_t>(elapsedMs) + transactionTimeMs;
  return sum > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(sum);
}

CDatawireClient MakeClient() { return CDatawireClient(g_SspiInterface.FunctionTable(), g_SspiInterface.Credentials()); }

bool ConnectTo(CDatawireClient& client, const std::string& host, std::string* errorText) {
  client.SetServiceId(g_DatawireServiceId);
  if (client.ConnectTo(host)) return true;
  *errorText = client.GetLastErrorText();
  return false;
}

// Sets the host and connects; the failure text names an unusable host text too.
}  // namespace

void CDatawireManager::SetFailure(const CDatawireClient& client, const std::string& message) {
  m_lastResult = CDatawireError("", message, client.GetLastError(), client.IsDatawireError());
}

int CDatawireManager::PingServer(const std::string& host) {
  CDatawireClient client = MakeClient();
  std::string errorText;
  if (!ConnectTo(client, host, &errorText)) {
    m_lastResult = CDatawireError("", errorText, client.GetLastError(), false);
    WriteLog(GetLogger(), "[PingServer] ValueLink Data/Datawire/Connect ERROR-> [%s]", errorText.c_str());
    return -1;
  }
  client.BuildPingRequest(CDatawireClient::kPingClientRef);
  const uint32_t start = platform::GetTickCount();
  int transactionTimeMs = 0;
  const VxnResult result = client.ExchangePing(&transactionTimeMs);
  int score = -1;
  if (result.success) {
    score = PingScore(platform::TickElapsed(start, platform::GetTickCount()), transactionTimeMs);
  } else {
    SetFailure(client, client.GetLastErrorText());
  }
  client.Disconnect();
  return score;
}

bool CDatawireManager::ServiceDiscovery() {
  const CParamMap params = g_ParamStore.GetParamSettings().GetParamMap();
  CDatawireClient client = MakeClient();
  std::string host = params.GetParamValue(PARAM_PRIMARY_URL);
  PostTraffic(TRAFFIC_DISCOVERY_REQUEST_SENT);
  std::string errorText;
  if (!ConnectTo(client, host, &errorText)) {
    const std::string first = "1st Attempt (" + Printable(host) + "): " + errorText + "\r\n";
    m_lastResult = CDatawireError("", first, client.GetLastError(), client.IsDatawireError());
    WriteLog(GetLogger(), "[ServiceDiscovery] ValueLink Data/Datawire/Connect (Trying Next Host) ERROR-> [%s]",
             first.c_str());
    host = params.GetParamValue(PARAM_SECONDARY_URL);
    if (!ConnectTo(client, host, &errorText)) {
      const std::string both = "2nd Attempt (" + Printable(host) + "): " + errorText + "\r\n" + first;
      m_lastResult = CDatawireError("", both, client.GetLastError(), client.IsDatawireError());
      WriteLog(GetLogger(), "[ServiceDiscovery] ValueLink Data/Datawire/Connect ERROR-> [%s]", both.c_str());
      return false;
    }
  }

  client.BuildDiscoveryRequest();
  std::string urls[4];
  const VxnResult result = client.ExchangeDiscovery(&urls[0], &urls[1], &urls[2], &urls[3]);
  if (!result.success) {
    SetFailure(client, client.GetLastErrorText());
    client.Disconnect();
    return false;
  }
  PostTraffic(TRAFFIC_DISCOVERY_RESPONSE_RECEIVED);

  struct SScored {
    std::string host;
    int score;
  };
  std::vector<SScored> kept;  // ascending score; equal scores keep the ping order
  for (const std::string& url : urls) {
    if (url.empty()) continue;
    if (!IsPlainHostText(url)) {
      WriteLog(GetLogger(), "[ServiceDiscovery] Discovered host skipped (not a plain host or host:port): [%s]",
               Printable(url).c_str());
      continue;
    }
    const int score = PingServer(url);
    if (score < 0) continue;
    auto at = kept.begin();
    while (at != kept.end() && at->score <= score) ++at;
    kept.insert(at, {url, score});
  }
  if (kept.size() >= 2)
    g_HostList.SetHosts(kept[0].host, kept[1].host);
  else if (kept.size() == 1)
    g_HostList.SetHosts(kept[0].host, "");
  client.Disconnect();
  return !kept.empty();
}

bool CDatawireManager::SendPayload(CDatawireClient& client, const CRequest& record) {
  std::string stanError;
  const int stan = g_StanFile.NextStan(stanError);
  if (!stanError.empty()) WriteLog(GetLogger(), "%s", stanError.c_str());
  client.BuildTransactionRequest(record.m_HostData.strHostRequest, stan);
  const bool sent = client.SendTransaction();
  if (sent) {
    m_lastResult.text = client.GetPayload();
  } else {
    SetFailure(client, client.GetLastErrorText());
    m_lastResult.unreadReply = client.HasUnreadReply();
  }
  client.Disconnect();
  return sent;
}
