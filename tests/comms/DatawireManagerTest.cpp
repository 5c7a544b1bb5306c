// Service discovery, ping scores and the transaction exchange of the Datawire manager against
// scripted hosts on 127.0.0.1.
#include <gtest/gtest.h>

#include <limits>

#include "comms/datawire/DatawireClient.h"
#include "comms/datawire/DatawireManager.h"
#include "comms/datawire/HostList.h"
#include "engine/Request.h"
#include "tests/comms/VxnTestHost.h"

namespace {

using namespace vxntest;

// Each discovery test starts loopback hosts whose handler returns the scripted reply, points the
// discovery parameters at them and runs a manager, then reads the outcome from the process-wide
// g_HostList. A test that expects a change or no change in that list seeds it first with a marker
// such as "old" or "kept". The url vectors are captured by reference, so each is declared before
// the host that serves it and outlives that host. The last test skips discovery and drives
// SendPayload over clients it connects itself.
class DatawireManagerTest : public HostSideTest {
protected:
  // The list is global, so it is emptied here; otherwise the next test would start with hosts
  // whose ports are already gone.
  void TearDown() override {
    g_HostList.SetHosts("", "");
    HostSideTest::TearDown();
  }
  // Reads the current host and then asks for the next one once. The comparison drops a repeat of
  // the first, so a list with one entry gives one element whether Next fails or hands back the
  // same host.
  std::vector<std::string> Hosts() {
    std::vector<std::string> hosts;
    std::string host;
    if (!g_HostList.GetCurrent(host)) return hosts;
    hosts.push_back(host);
    if (g_HostList.Next(host) && host != hosts[0]) hosts.push_back(host);
    return hosts;
  }
};

TEST_F(DatawireManagerTest, DiscoveryKeepsTheTwoFastestAnsweringHostsInScoreOrder) {
  CVxnTestHost slow([](const std::string&) { return Answer(PingReply(500)); });
  CVxnTestHost fast([](const std::string&) { return Answer(PingReply(40)); });
  CVxnTestHost alsoFast([](const std::string&) { return Answer(PingReply(90)); });
  const std::string dead = DeadHost();
  // The slowest host comes first and the dead one sits in the middle, so neither the reply's order
  // nor a failed ping can produce the expected result. The scores are about 500, 40 and 90, which
  // leaves 40 and then 90.
  const std::vector<std::string> urls = {slow.Host(), fast.Host(), dead, alsoFast.Host()};
  CVxnTestHost discovery([&](const std::string&) { return Answer(DiscoveryReply(urls)); });
  SetParams({{PARAM_PRIMARY_URL, discovery.Host()}, {PARAM_SECONDARY_URL, discovery.Host()}});
  CDatawireManager manager;
  ASSERT_TRUE(manager.ServiceDiscovery()) << manager.GetLastError().message;
  // Each score is its TransactionTimeMs plus the few ms of the exchange on loopback.
  const std::vector<std::string> hosts = Hosts();
  // This has to be an ASSERT, because the next two lines index into the vector.
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0], fast.Host());
  EXPECT_EQ(hosts[1], alsoFast.Host());
}

TEST_F(DatawireManagerTest, AHostTimeNearTheIntegerLimitScoresLastInsteadOfOverflowing) {
  const int limit = std::numeric_limits<int>::max();
  // The hosts take a moment to answer, so the elapsed part of the score is never 0.
  auto slowly = [](int ms) {
    SAnswer answer = Answer(PingReply(ms));
    // Nothing sets this event, so the wait runs its full 20 ms and serves as a plain pause.
    answer.before = [] { platform::CEvent(true).Wait(20); };
    return answer;
  };
  CVxnTestHost huge([&](const std::string&) { return slowly(limit); });
  // The second argument allows two connections: one for the direct ping below and one for the ping
  // during discovery.
  CVxnTestHost nearly([&](const std::string&) { return slowly(limit - 1); }, 2);
  CVxnTestHost fast([](const std::string&) { return Answer(PingReply(40)); });
  EXPECT_EQ(CDatawireManager().PingServer(huge.Host()), limit);
  // The largest int less 1, plus some 20 ms of elapsed time, is past the int range. The score must
  // stop at the limit, since a wrapped sum would be negative and would rank as the fastest.
  EXPECT_EQ(CDatawireManager().PingServer(nearly.Host()), limit);

  const std::vector<std::string> urls = {nearly.Host(), fast.Host()};
  CVxnTestHost discovery([&](const std::string&) { return Answer(DiscoveryReply(urls)); });
  SetParams({{PARAM_PRIMARY_URL, discovery.Host()}, {PARAM_SECONDARY_URL, discovery.Host()}});
  CDatawireManager manager;
  ASSERT_TRUE(manager.ServiceDiscovery()) << manager.GetLastError().message;
  // The near-limit host is listed first in the reply but ends second. It is still kept, because a
  // score at the limit counts as an answer.
  EXPECT_EQ(Hosts(), (std::vector<std::string>{fast.Host(), nearly.Host()}));
}

TEST_F(DatawireManagerTest, UnusableUrlsAreSkippedAndOneAnsweringHostIsEnough) {
  CVxnTestHost only([](const std::string&) { return Answer(PingReply(3)); });
  // One entry has a space and the other an at sign. Neither may end discovery, and the good url
  // behind them must still be reached.
  const std::vector<std::string> urls = {"bad host", "user@evil", only.Host()};
  CVxnTestHost discovery([&](const std::string&) { return Answer(DiscoveryReply(urls)); });
  const std::string dead = DeadHost();
  SetParams({{PARAM_PRIMARY_URL, dead}, {PARAM_SECONDARY_URL, discovery.Host()}});  // first unreachable
  g_HostList.SetHosts("old", "");
  CDatawireManager manager;
  ASSERT_TRUE(manager.ServiceDiscovery());
  EXPECT_EQ(Hosts(), std::vector<std::string>{only.Host()});
  // One connection means the host was pinged once and not contacted again to fill the second
  // place.
  EXPECT_EQ(only.Accepted(), 1);
}

TEST_F(DatawireManagerTest, BothDiscoveryHostsRefusingGiveBothAttemptLinesNewestFirst) {
  const std::string a = DeadHost();
  const std::string b = DeadHost();
  SetParams({{PARAM_PRIMARY_URL, a}, {PARAM_SECONDARY_URL, b}});
  g_HostList.SetHosts("kept", "");
  CDatawireManager manager;
  EXPECT_FALSE(manager.ServiceDiscovery());
  const CDatawireError error = manager.GetLastError();
  // rfind with start 0 can match only at the very beginning, so this is a prefix test. The second
  // attempt leads, the first follows after a line break, and the text ends with a line break too.
  EXPECT_EQ(error.message.rfind("2nd Attempt (" + b + "): ", 0), 0u) << error.message;
  EXPECT_NE(error.message.find("\r\n1st Attempt (" + a + "): "), std::string::npos) << error.message;
  EXPECT_EQ(error.message.substr(error.message.size() - 2), "\r\n");
  // No Datawire reply was received from either host, so the error is not marked as one of
  // Datawire's.
  EXPECT_FALSE(error.datawire);
  EXPECT_EQ(Hosts(), std::vector<std::string>{"kept"});
}

TEST_F(DatawireManagerTest, NoAnsweringHostLeavesTheListAndAFailedExchangeCarriesItsCode) {
  // A reported time of 0 does not count as an answer. Discovery itself succeeds here, but it
  // yields no usable host, so the call fails and the old list stays.
  CVxnTestHost zero([](const std::string&) { return Answer(PingReply(0)); });
  const std::vector<std::string> urls = {zero.Host()};
  CVxnTestHost discovery([&](const std::string&) { return Answer(DiscoveryReply(urls)); });
  SetParams({{PARAM_PRIMARY_URL, discovery.Host()}, {PARAM_SECONDARY_URL, discovery.Host()}});
  g_HostList.SetHosts("kept", "");
  CDatawireManager manager;
  EXPECT_FALSE(manager.ServiceDiscovery());
  EXPECT_EQ(manager.GetLastError().code, 50048);
  EXPECT_TRUE(manager.GetLastError().datawire);
  EXPECT_EQ(Hosts(), std::vector<std::string>{"kept"});

  CVxnTestHost refusing([](const std::string&) { return Answer(Http(StatusBody("AccessDenied", ""))); });
  SetParams({{PARAM_PRIMARY_URL, refusing.Host()}, {PARAM_SECONDARY_URL, refusing.Host()}});
  CDatawireManager second;
  EXPECT_FALSE(second.ServiceDiscovery());
  EXPECT_EQ(second.GetLastError().code, 50058);
  // The whole message is compared: a status refused by Datawire gives this one line, without the
  // attempt lines of two failed connections.
  EXPECT_EQ(second.GetLastError().message, "DW:50058 Access Denied error From Datawire");
}

TEST_F(DatawireManagerTest, SendPayloadUsesAFreshStanAndLeavesAFreshRecordOnSuccess) {
  CVxnTestHost host([](const std::string&) { return Answer(TransactionReply("3900")); }, 2);
  CRequest record;
  record.m_HostData.strHostRequest = "SV.1";
  for (int i = 0; i < 2; ++i) {
    CDatawireClient client(g_SspiInterface.FunctionTable(), g_SspiInterface.Credentials());
    client.SetServiceId("104");
    ASSERT_TRUE(client.ConnectTo(host.Host()));
    CDatawireManager manager;
    ASSERT_TRUE(manager.SendPayload(client, record));
    EXPECT_EQ(manager.GetLastError().text, "3900");
    // Code -1 with an empty message is the state without an error; the payload of the reply is in
    // text.
    EXPECT_EQ(manager.GetLastError().code, -1);
    EXPECT_EQ(manager.GetLastError().message, "");
    EXPECT_FALSE(client.IsOpen());  // one transaction per connection
  }
  const std::vector<std::string> requests = host.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The record is the same in both rounds while client and manager are new. The leading number
  // still goes from 0000001 to 0000002, so it comes from a count that outlives the manager.
  EXPECT_NE(requests[0].find("<ClientRef>0000001V410000</ClientRef>"), std::string::npos);
  EXPECT_NE(requests[1].find("<ClientRef>0000002V410000</ClientRef>"), std::string::npos);
}

}  // namespace
