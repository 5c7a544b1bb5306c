// Many threads on the one set of credentials at once: handshakes, certificate checks against the
// shared trust store, exchanges, and the stop event set from another thread while they wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comms/datawire/DatawireClient.h"
#include "comms/tls/SspiInterface.h"
#include "comms/tls/TlsClientParameters.h"
#include "comms/transport/TransportEvents.h"
#include "platform/Settings.h"
#include "tests/support/FixedClock.h"
#include "tests/support/TempFolder.h"
#include "tools/tlspeer/TestPki.h"
#include "tools/tlspeer/TlsTestServer.h"

namespace {

using tlspeer::CServerIdentity;
using tlspeer::CTestPki;
using tlspeer::CTlsPeerConnection;
using tlspeer::CTlsTestServer;

constexpr int kClients = 6;

// The member order matters: the leaf is issued by pki while the members are being initialised, so
// pki has to be declared before it.
struct Fixture {
  CTestPki pki;
  tlspeer::CIssued leaf = pki.IssueLeaf({});
  testsupport::CTempFolder folder;
  CSspiInterface sspi;
  Fixture() {
    folder.Write("ca.pem", pki.Root().CertPem());
    platform::GetSettings().Set("tls", "ca_file", folder.File("ca.pem"));
    EXPECT_TRUE(sspi.Start());
    // The setting is needed just while Start runs; clearing it keeps the path of this temporary
    // folder from reaching later tests.
    platform::GetSettings().Set("tls", "ca_file", "");
    // The stop event is global. Left set by an earlier test, it would end the receives here at
    // once.
    g_ValueLinkStopEvent.Reset();
  }
  // The file of trusted certificates holds the root alone, so the server has to send the
  // intermediate for the chain to be complete.
  CServerIdentity Identity() const { return {leaf, {pki.Intermediate()}}; }
};

TEST(TlsClientConcurrency, ParallelVerifiedExchangesShareTheCredentials) {
  Fixture fixture;
  std::vector<std::unique_ptr<CTlsTestServer>> servers;
  for (int i = 0; i < kClients; ++i) {
    // A server for each client lets the handshakes overlap instead of queueing at one listener.
    servers.push_back(std::make_unique<CTlsTestServer>(fixture.Identity()));
    ASSERT_TRUE(servers.back()->Start([](CTlsPeerConnection& peer) {
      if (!peer.Handshake()) return;
      // Four bytes is the length of "req0" to "req5", so the answer is not built from part of a
      // request.
      std::string request = peer.ReadPlain(4, 10000);
      peer.SendRaw(peer.Engine().Seal("re:" + request));
      peer.WaitForClientClose(10000);
    }));
  }
  std::atomic<int> good{0};
  std::atomic<bool> swapping{true};
  // The parameter source is replaced while the clients read it.
  std::thread swapper([&] {
    while (swapping) {
      SetTlsClientParameterSource([] { return CTlsClientParameters{"Y", "5"}; });
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      CDatawireClient client(fixture.sspi.FunctionTable(), fixture.sspi.Credentials());
      client.SetHostName("localhost");
      client.SetPort(servers[static_cast<size_t>(i)]->Port());
      // A client that fails returns without counting, and the comparison of good with kClients
      // reports it.
      if (!client.Connect()) return;
      std::string request = "req" + std::to_string(i);
      if (!client.EncryptSend(request.data(), static_cast<int>(request.size()))) return;
      int count = 0;
      // The number in the text differs for each client, so a reply that reached the wrong
      // connection would not match.
      if (client.ReceiveAndDecrypt(&count, 10000) == kReceiveDone && client.ReceivedText() == "re:" + request) ++good;
      client.Disconnect();
    });
  }
  for (auto& t : clients) t.join();
  swapping = false;
  swapper.join();
  // Comes after the swapper has been joined, or that thread could install its own source again.
  SetTlsClientParameterSource(nullptr);
  EXPECT_EQ(good.load(), kClients);
  for (auto& server : servers) server->Join();
}

TEST(TlsClientConcurrency, StopEventEndsEveryWaitingReceive) {
  Fixture fixture;
  std::vector<std::unique_ptr<CTlsTestServer>> servers;
  std::vector<std::unique_ptr<CDatawireClient>> connected;
  for (int i = 0; i < kClients; ++i) {
    servers.push_back(std::make_unique<CTlsTestServer>(fixture.Identity()));
    ASSERT_TRUE(servers.back()->Start([](CTlsPeerConnection& peer) {
      peer.Handshake();
      peer.WaitForClientClose(60000);
    }));
    auto client = std::make_unique<CDatawireClient>(fixture.sspi.FunctionTable(), fixture.sspi.Credentials());
    client->SetHostName("localhost");
    client->SetPort(servers.back()->Port());
    ASSERT_TRUE(client->Connect()) << client->GetLastErrorText();
    connected.push_back(std::move(client));
  }
  // The tick stands still, so only the stop event can end the receives.
  testsupport::CFixedTick tick(1000);
  std::atomic<int> ended{0};
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::thread> waiters;
  for (auto& client : connected) {
    // The raw pointer is copied into the thread because the loop variable changes; connected owns
    // the clients until the threads are joined.
    waiters.emplace_back([&, c = client.get()] {
      int count = 0;
      // The stop event and a used-up budget both end in kReceiveTimeout, so the result alone
      // cannot tell them apart. The standing tick and the timed wait below do that.
      const bool stopped = c->ReceiveAndDecrypt(&count, 120000) == kReceiveTimeout;
      // Counting under the lock keeps the notification from falling between the waiting thread's
      // check and its sleep.
      std::lock_guard<std::mutex> guard(lock);
      if (stopped) ++ended;
      changed.notify_all();
    });
  }
  // Some threads may not have reached their receive yet, so the event has to stay set for them
  // too.
  g_ValueLinkStopEvent.Set();
  bool allEndedByTheStop = false;
  {
    // The block gives the lock up before the joins; a waiter still needs it to finish.
    std::unique_lock<std::mutex> guard(lock);
    allEndedByTheStop = changed.wait_for(guard, std::chrono::milliseconds(testsupport::kStopWaitMs),
                                         [&] { return ended.load() == kClients; });
  }
  // One more than the budget of 120000, so a receive still waiting runs out and the joins cannot
  // hang on it.
  tick.Advance(120001);  // lets a receive that ignored the event end on its budget
  for (auto& t : waiters) t.join();
  g_ValueLinkStopEvent.Reset();
  EXPECT_TRUE(allEndedByTheStop) << "a receive waited for its budget";
  EXPECT_EQ(ended.load(), kClients);
  // The clients go first: the server threads sit in WaitForClientClose, and joining them earlier
  // could take up to its 60000.
  connected.clear();
  for (auto& server : servers) server->Join();
}

}  // namespace
