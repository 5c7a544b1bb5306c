// Helpers of the host-road tests: the simulator of the test environment, fresh cards, one
// request and its reply, and what the host emulator and the reversal store saw.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "engine/TranQueue.h"
#include "engine/reversal/Reversal.h"
#include "tests/e2e/LaneServerEnvironment.h"

namespace e2e {

inline dwsim::CDatawireSim& Sim() { return CLaneServerEnvironment::Get().Sim(); }

inline bool QueuesEmpty() { return g_TranQueue.GetCount() == 0 && g_ReversalQueue.GetCount() == 0; }

// Back to a host that answers every request on its merits at once.
inline void ResetSimulator() {
  Sim().ClearFaults();
  Sim().Host().Approve();
  Sim().ResetDiscoveryUrls();
  for (int host = 0; host < kSimHosts; ++host) {
    Sim().SetRefusing(host, false);
    Sim().SetPingTime(host, 10);
  }
}

// A card no test has used (the emulator starts it at 100.00).
inline std::string FreshCard() {
  static std::atomic<int> next{1};
  char card[32];
  std::snprintf(card, sizeof card, "6006497%09d", next.fetch_add(1));
  return card;
}

struct SReply {
  laneclient::CCmdResult result;
  std::string text;
};

// One request (a Sale of 1.00 unless changed) and its reply after the acknowledgement.
inline SReply Transact(laneclient::CLaneClient& lane, const laneclient::CPairs& changes) {
  static std::atomic<int> invoice{5000};
  laneclient::CPairs pairs = changes;
  pairs.push_back({"InvoiceNo", std::to_string(invoice.fetch_add(1))});
  SReply reply;
  std::string error;
  EXPECT_TRUE(lane.SendRequest("ROAD", SalePairs(pairs), &error)) << error;
  laneclient::CLaneFrame frame;
  EXPECT_TRUE(lane.ReadFrame(&frame));  // the acknowledgement
  EXPECT_TRUE(lane.ReadFrame(&frame));
  reply.text = frame.text;
  EXPECT_TRUE(laneclient::ParseCmdResponse(frame.text, &reply.result)) << laneclient::Printable(frame.text);
  return reply;
}

// Approved reversals of the card the host emulator applied or answered.
inline int ReversalsOf(const std::string& card) {
  int n = 0;
  for (const hostemu::CHostExchange& e : Sim().Host().Exchanges()) n += e.reversal && e.parsed.CardKey() == card;
  return n;
}

// The virtual host the last transaction went to.
inline int LastTransactionHost() {
  int host = -1;
  for (const dwsim::CRecordedRequest& r : Sim().Requests())
    if (r.request.kind == dwsim::EKind::Transaction) host = r.host;
  return host;
}

// Pending rows left in the reversal store.
inline int PendingRows() {
  int n = 0;
  for (const auto& row : reversals::Store().Rows()) n += row.state == EReversalState::Pending;
  return n;
}

}  // namespace e2e
