// Test support for the host-side suites: a scripted VXN host on 127.0.0.1 (a TLS test server
// that reads one HTTP request per connection, records it and answers as the test says), reply
// builders, and a fixture with the TLS package started, the test CA trusted and merchant
// parameters installed in a fresh working folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comms/datawire/VxnText.h"
#include "comms/tls/SspiInterface.h"
#include "comms/tls/TlsClientParameters.h"
#include "comms/transport/HostTiming.h"
#include "comms/transport/TransportEvents.h"
#include "params/ParamStore.h"
#include "platform/Event.h"
#include "platform/Settings.h"
#include "tests/support/TempFolder.h"
#include "tools/tlspeer/TestPki.h"
#include "tools/tlspeer/TlsTestServer.h"

namespace vxntest {

// How one connection is answered.
struct SAnswer {
  std::string response;          // plaintext sent as one TLS record
  bool closeNotify = false;      // close_notify in the same write as the response
  bool silent = false;           // nothing is sent; the connection waits for the client to leave
  bool closeLater = false;       // after the response, the TCP connection is closed without close_notify
  std::function<void()> before;  // runs before the answer goes out (a test may block here)
};
using Responder = std::function<SAnswer(const std::string& request)>;

inline const tlspeer::CTestPki& Pki() {
  static const tlspeer::CTestPki pki;
  return pki;
}

inline tlspeer::CServerIdentity Identity() {
  static const tlspeer::CIssued leaf = [] {
    tlspeer::CLeafOptions options;
    options.ipAddresses = {"127.0.0.1"};
    return Pki().IssueLeaf(options);
  }();
  return {leaf, {Pki().Intermediate()}};
}

// A VXN host that answers `connections` connections one after the other.
class CVxnTestHost {
public:
  // The server is the last member, so it stops (and joins its thread) before the rest goes.
  explicit CVxnTestHost(Responder responder, int connections = 1) : m_responder(std::move(responder)) {
    m_server.Start([this](tlspeer::CTlsPeerConnection& peer) { Serve(peer); }, connections);
  }
  ~CVxnTestHost() { m_release.Set(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(m_server.Port()); }
  uint16_t Port() const { return m_server.Port(); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
  }
  int Accepted() const { return m_server.Accepted(); }
  // Releases answers held by a `before` that waits on Release().
  platform::CEvent& Release() { return m_release; }

private:
  void Serve(tlspeer::CTlsPeerConnection& peer) {
    if (!peer.Handshake()) return;
    const std::string request = peer.ReadPlain(1, 10000);
    if (request.empty()) return;  // the client left without a request
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_requests.push_back(request);
    }
    SAnswer answer = m_responder(request);
    if (answer.before) answer.before();
    if (!answer.silent) {
      std::string bytes = peer.Engine().Seal(answer.response);
      if (answer.closeNotify) bytes += peer.Engine().CloseNotify();
      peer.SendRaw(bytes);
      if (answer.closeLater) {
        peer.ReadPlain(1, 200);  // gives the client a receive before the close
        peer.Close();
        return;
      }
    }
    peer.WaitForClientClose(20000);
  }

  Responder m_responder;
  std::mutex m_lock;
  std::vector<std::string> m_requests;
  platform::CEvent m_release{true};
  tlspeer::CTlsTestServer m_server{Identity()};
};

// A host text whose port nobody listens on (a listener opened and closed again).
inline std::string DeadHost() {
  uint16_t port = 0;
  {
    CVxnTestHost probe([](const std::string&) { return SAnswer(); }, 0);
    port = probe.Port();
  }
  return "127.0.0.1:" + std::to_string(port);
}

inline std::string Http(const std::string& body, int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
inline std::string StatusBody(const std::string& statusCode, const std::string& inner) {
  return "<?xml version=\"1.0\"?><Response Version=\"3\"><Status StatusCode=\"" + statusCode + "\"></Status>" + inner +
         "</Response>";
}
// A transaction reply carrying the host reply.
inline std::string TransactionReply(const std::string& hostReply, const std::string& returnCode = "000") {
  return Http(StatusBody("OK", "<TransactionResponse><ReturnCode>" + returnCode + "</ReturnCode><Payload>" +
                                   VxnEscape(hostReply) + "</Payload></TransactionResponse>"));
}
// An approved transaction reply ("3900") padded with an element of its own to `total` bytes,
// HTTP header included.
inline std::string TransactionReplyOfLength(size_t total) {
  std::string pad, reply;
  for (int i = 0; i < 3; ++i) {  // the Content-Length may gain a digit
    reply = Http(StatusBody("OK",
                            "<TransactionResponse><ReturnCode>000</ReturnCode><Payload>3900</Payload>"
                            "</TransactionResponse><Pad>" +
                                pad + "</Pad>"));
    pad.resize(pad.size() + total - reply.size(), 'p');
  }
  return reply;
}
inline std::string PingReply(int ms) {
  return Http(StatusBody("OK", "<PingResponse><ReturnCode>000</ReturnCode><TransactionTimeMs>" + std::to_string(ms) +
                                   "</TransactionTimeMs></PingResponse>"));
}
inline std::string DiscoveryReply(const std::vector<std::string>& hosts) {
  std::string urls;
  for (const std::string& host : hosts) urls += "<URL>https://" + host + "/sd/104</URL>";
  return Http(StatusBody("OK", "<ServiceDiscoveryResponse><ReturnCode>000</ReturnCode><URLs>" + urls +
                                   "</URLs></ServiceDiscoveryResponse>"));
}
inline SAnswer Silent() {
  SAnswer answer;
  answer.silent = true;
  return answer;
}
inline SAnswer Answer(std::string response) {
  SAnswer answer;
  answer.response = std::move(response);
  return answer;
}

// The TLS package started with the test CA trusted, merchant parameters installed (DID, the
// merchant ids, and whatever a test adds) in a fresh working folder, shortened budgets.
class HostSideTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_folder.Write("ca.pem", Pki().Root().CertPem());
    platform::GetSettings().Set("tls", "ca_file", m_folder.File("ca.pem"));
    ASSERT_TRUE(g_SspiInterface.Start());
    SetTlsClientParameterSource([] { return CTlsClientParameters{"Y", "3"}; });
    g_ValueLinkStopEvent.Reset();
    g_DialLineUpEvent.Reset();
    CHostTiming timing;
    timing.responseBudgetMs = 3000;
    timing.stopWaitMs = 5000;
    timing.dialPollMs = 5;
    timing.dialRetryPauseMs = 20;
    SetHostTimingForTest(timing);
    SetParams({});
  }
  void TearDown() override {
    SetHostTimingForTest(CHostTiming());
    SetTlsClientParameterSource(nullptr);
    g_SspiInterface.Stop();
    platform::GetSettings().Set("tls", "ca_file", "");
    g_ParamStore.StoreParamSettings(CParamSettings());
    g_ValueLinkStopEvent.Reset();
  }
  // Installs the test's merchant parameters over the base set.
  void SetParams(const std::vector<std::pair<unsigned, std::string>>& changes) {
    CParamSettings set;
    set.SetDefaults();
    CParamMap map = set.GetParamMap();
    const std::vector<std::pair<unsigned, std::string>> base = {
        {PARAM_MERCHANT_ID, "99032159997"}, {PARAM_ALTERNATE_MERCHANT_ID, "00000000001"},
        {PARAM_TERMINAL_ID, "0001"},        {PARAM_DATAWIRE_ID, "00010203040506070809"},
        {PARAM_MERCHANT_CURRENCY, "0"},     {PARAM_TRANSPORT_METHOD, "0"}};
    for (const auto& [number, value] : base) ASSERT_TRUE(map[number].SetValue(value)) << number;
    for (const auto& [number, value] : changes) ASSERT_TRUE(map[number].SetValue(value)) << number << " " << value;
    set.SetParamMap(map);
    ASSERT_TRUE(g_ParamStore.StoreParamSettings(set));
  }

  testsupport::CTempFolder m_folder;
  testsupport::CWorkFolderScope m_scope{m_folder.Path()};
};

}  // namespace vxntest
