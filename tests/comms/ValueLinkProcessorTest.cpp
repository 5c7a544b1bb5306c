// The ValueLink worker: one record's road over Datawire to a scripted host (and what each
// outcome does to the reversal queue), the cancel pass, dispatch while stopping, the dial
// hand-off, the bound on request threads, and discovery after dispatches.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "comms/datawire/DatawireClient.h"
#include "comms/datawire/HostList.h"
#include "comms/datawire/ValueLinkProcessor.h"
#include "comms/transport/TrafficSink.h"
#include "engine/reversal/Reversal.h"
#include "platform/FileFaults.h"
#include "tests/comms/HostSideRecords.h"
#include "tests/comms/VxnTestHost.h"

namespace {

using namespace vxntest;

// Keeps the message numbers in the order they were posted and drops the text. Both methods take
// the same lock, so a Post from another thread cannot disturb a test that is reading the list.
class CRecordingSink : public CTrafficSink {
public:
  void Post(int message, const std::string&) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_messages.push_back(message);
  }
  // Returns a copy made under the lock, so the caller compares a list that no later Post can
  // change.
  std::vector<int> Messages() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages;
  }

private:
  std::mutex m_lock;
  std::vector<int> m_messages;
};

// The queues, host list, settings and traffic sink are globals that outlive a test. SetUp empties
// both queues before a test fills them, and TearDown empties them again and clears the host list,
// so no record or host carries over.
class ValueLinkProcessorTest : public HostSideTest {
protected:
  void SetUp() override {
    HostSideTest::SetUp();
    // Keys go into the test's own folder, which lets the reversal store tests delete a key file
    // without touching real ones.
    platform::GetSettings().Set("crypto", "key_store_dir", m_folder.File("keys"));
    g_TranQueue.RemoveAll();
    g_ReversalQueue.RemoveAll();
    SetTrafficSink(&m_sink);
  }
  void TearDown() override {
    // The global holds a pointer to the m_sink member, so it has to be cleared before the fixture
    // and its sink are destroyed.
    SetTrafficSink(nullptr);
    g_TranQueue.RemoveAll();
    g_ReversalQueue.RemoveAll();
    g_HostList.SetHosts("", "");
    reversals::ResetForTest();
    HostSideTest::TearDown();
  }
  // Runs one record's road as its request thread does and returns the queued outcome.
  CRequest Road(CRequest record) {
    // The record is a by-value copy, so the changes made here reach the test through the queue and
    // not through the argument. The host message is built first because the send needs it.
    record.CreateHostMessage();
    // The queue must show SENT before the send starts: the final UpdateIfStatus stores the outcome
    // only while the queued status is the expected one.
    record.m_nStatus = TRANSTATUS_SENT;
    g_TranQueue.Update(record.m_nQueueId, record);
    // Passed by address because the send may itself move the queued record on, as the dial
    // hand-off does with TRANSTATUS_WAIT_DIAL. The final update then compares with the status left
    // here and not with a stale SENT.
    int queuedStatus = TRANSTATUS_SENT;
    valuelink::SendToValueLink(record, &queuedStatus);
    g_TranQueue.UpdateIfStatus(record.m_nQueueId, queuedStatus, record);
    CRequest queued;
    EXPECT_TRUE(g_TranQueue.GetById(record.m_nQueueId, queued));
    return queued;
  }

  CRecordingSink m_sink;
};

// Each case gets its own host and sends one record. A Sale is reversed when the host may have
// processed it, as after a time-out or an HTTP 500. An approval, a decline, 50202 or an
// authentication error leaves nothing in doubt, and a Balance is not reversed even on a time-out.
TEST_F(ValueLinkProcessorTest, EachDatawireOutcomeSetsTheStatusAndReversesOnlyWhatIsUncertain) {
  CHostTiming timing = GetHostTiming();
  // The Silent cases wait out the whole response budget, so 200 ms keeps them short.
  timing.responseBudgetMs = 200;
  SetHostTimingForTest(timing);
  // Builds a reply whose StatusCode is OK, so the return code alone decides the outcome. It has no
  // payload, which is why code("0"), a success code, ends as the "no payload" case.
  auto code = [](const std::string& returnCode) {
    return Answer(Http(StatusBody("OK", "<ReturnCode>" + returnCode + "</ReturnCode>")));
  };
  struct Case {
    const char* why;
    int tranCode;
    SAnswer answer;
    int status;
    bool reversed;
    std::string errorText;  // the transport error text ("" when not looked at)
  } cases[] = {
      {"approved Sale", TRAN_SALE, Answer(TransactionReply(ApprovedHostReply())), TRANSTATUS_REPLY_READY, false, ""},
      {"declined Sale", TRAN_SALE, Answer(TransactionReply(DeclinedHostReply())), TRANSTATUS_REPLY_READY, false, ""},
      {"Sale time-out after the send", TRAN_SALE, Silent(), TRANSTATUS_FAILED, true,
       "Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)"},
      {"Balance time-out", TRAN_BALANCE, Silent(), TRANSTATUS_FAILED, false, ""},
      {"return code 8", TRAN_SALE, code("8"), TRANSTATUS_FAILED, true, "DW:8 Network or Bad Address (Datawire)"},
      {"return code 50011", TRAN_SALE, code("50011"), TRANSTATUS_FAILED, true, ""},
      {"return code 50201", TRAN_SALE, code("50201"), TRANSTATUS_FAILED, true, ""},
      {"return code 50203", TRAN_SALE, code("50203"), TRANSTATUS_FAILED, true, ""},
      {"return code 204", TRAN_SALE, code("204"), TRANSTATUS_FAILED, true, ""},
      {"return code 50205", TRAN_SALE, code("50205"), TRANSTATUS_FAILED, true, ""},
      {"return code 50206", TRAN_SALE, code("50206"), TRANSTATUS_FAILED, true, ""},
      {"return code 50405", TRAN_SALE, code("50405"), TRANSTATUS_FAILED, true, ""},
      {"return code 50505", TRAN_SALE, code("50505"), TRANSTATUS_FAILED, true, ""},
      {"StatusCode Timeout", TRAN_SALE, Answer(Http(StatusBody("Timeout", ""))), TRANSTATUS_FAILED, true,
       "DW:50011 Response Timed Out (DataWire)"},
      {"return code 50202: the host never got it", TRAN_SALE, code("50202"), TRANSTATUS_FAILED, false,
       "DW:50202 Unable To Connect Host (Datawire)"},
      {"authentication error", TRAN_SALE, Answer(Http(StatusBody("AuthenticationError", ""))), TRANSTATUS_FAILED, false,
       "DW:50013 Authentication Error Check MID TID"},
      {"HTTP 500 after the send", TRAN_SALE, Answer(Http("busy", 500)), TRANSTATUS_FAILED, true, ""},
      {"no payload", TRAN_SALE, code("0"), TRANSTATUS_FAILED, true, "DW:50048 Bad Response (Datawire)"},
      {"OtherError", TRAN_SALE, Answer(Http(StatusBody("OtherError", ""))), TRANSTATUS_FAILED, true, ""},
      {"HTTP 500 for a Balance", TRAN_BALANCE, Answer(Http("busy", 500)), TRANSTATUS_FAILED, false, ""},
      {"Sale response past 64 KiB", TRAN_SALE, Answer(TransactionReplyOfLength(CDatawireClient::kMaxResponseBytes + 1)),
       TRANSTATUS_FAILED, true, "DW:50048 Bad Response (Datawire)"},
      {"Balance response past 64 KiB", TRAN_BALANCE,
       Answer(TransactionReplyOfLength(CDatawireClient::kMaxResponseBytes + 1)), TRANSTATUS_FAILED, false, ""},
  };
  for (const Case& c : cases) {
    CVxnTestHost host([&](const std::string&) { return c.answer; });
    g_HostList.SetHosts(host.Host(), "");
    // Reversals pile up over the cases because the queue is not emptied between them, so each case
    // checks the difference: 1 when it must reverse, 0 when it must not.
    const int before = g_ReversalQueue.GetCount();
    const CRequest outcome = Road(QueuedRecord(c.tranCode));
    EXPECT_EQ(outcome.m_nStatus, c.status) << c.why;
    EXPECT_EQ(g_ReversalQueue.GetCount() - before, c.reversed ? 1 : 0) << c.why;
    if (!c.errorText.empty()) {
      EXPECT_EQ(outcome.m_HostData.strTransportErrorText, c.errorText) << c.why;
    }
  }
  // The first reversal left in the queue comes from the first reversed case, the Sale time-out. It
  // must name the Sale it undoes and already carry a host request.
  CRequestList reversals;
  g_ReversalQueue.CopyAll(reversals);
  // front() on an empty list is undefined, so the test stops here if nothing was queued.
  ASSERT_FALSE(reversals.empty());
  EXPECT_EQ(reversals.front().m_nTranCode, TRAN_REVERSAL);
  EXPECT_EQ(reversals.front().m_nReversedTranCode, TRAN_SALE);
  // The count is already 1 when the reversal enters the queue.
  EXPECT_EQ(reversals.front().m_nReversalAttempts, 1u);
  EXPECT_FALSE(reversals.front().m_HostData.strHostRequest.empty());
}

TEST_F(ValueLinkProcessorTest, AnApprovedReplyIsParsedAndTheTrafficIsPosted) {
  CVxnTestHost host([](const std::string&) { return Answer(TransactionReply(ApprovedHostReply())); });
  g_HostList.SetHosts(host.Host(), "");
  const CRequest outcome = Road(QueuedRecord(TRAN_SALE));
  EXPECT_TRUE(outcome.m_HostData.bApproved);
  EXPECT_EQ(outcome.m_HostData.strReplyAuthCode, "123456");
  EXPECT_FALSE(outcome.GetResponseText().empty());
  // Comparing the whole list checks the order as well as the content: one request posted, then one
  // response, and nothing else.
  EXPECT_EQ(m_sink.Messages(), (std::vector<int>{TRAFFIC_AUTH_REQUEST_SENT, TRAFFIC_AUTH_RESPONSE_RECEIVED}));
  const std::vector<std::string> requests = host.Requests();
  // Exactly one request shows that the Sale was not sent twice, and it makes requests[0] valid
  // below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("<Payload>SV|2e99032159997|1c"), std::string::npos);
}

// A refused connection means the host never had the record, so trying another host cannot charge
// twice and there is nothing to reverse. With the list {dead, good}, the first try is refused, the
// list moves on and the second try is answered.
TEST_F(ValueLinkProcessorTest, AConnectFailureMovesTheHostListOnAndReversesNothing) {
  CVxnTestHost good([](const std::string&) { return Answer(TransactionReply(ApprovedHostReply())); });
  const std::string dead = DeadHost();
  g_HostList.SetHosts(dead, good.Host());
  EXPECT_EQ(Road(QueuedRecord(TRAN_SALE)).m_nStatus, TRANSTATUS_REPLY_READY);
  std::string current;
  ASSERT_TRUE(g_HostList.GetCurrent(current));
  EXPECT_EQ(current, good.Host());  // later transactions start with it

  g_HostList.SetHosts(dead, "");  // one host that refuses: tried twice, then the record fails
  const CRequest failed = Road(QueuedRecord(TRAN_SALE));
  EXPECT_EQ(failed.m_nStatus, TRANSTATUS_FAILED);
  EXPECT_FALSE(failed.m_HostData.strTransportErrorText.empty());
  // Covers both roads so far, the one that succeeded on the second host and the one that failed.
  EXPECT_EQ(g_ReversalQueue.GetCount(), 0);

  // Two empty names leave no host to try. The record still ends as FAILED, but with an empty
  // transport error text, since no connection was attempted that could supply one.
  g_HostList.SetHosts("", "");
  const CRequest noHost = Road(QueuedRecord(TRAN_SALE));
  EXPECT_EQ(noHost.m_nStatus, TRANSTATUS_FAILED);
  EXPECT_EQ(noHost.m_HostData.strTransportErrorText, "");
}

// A cancel is itself a record in the transaction queue. The pass matches its client id against the
// waiting records, cancels the New ones of that lane, and then finishes the marker so that it is
// not handled again.
TEST_F(ValueLinkProcessorTest, TheCancelPassCancelsTheLanesNewRecordsButNeverAReversal) {
  CRequest mine = QueuedRecord(TRAN_SALE, "lane:0001");
  CRequest other = QueuedRecord(TRAN_SALE, "lane:0002");
  const CRequest original = QueuedRecord(TRAN_SALE, "lane:0001");
  // The original exists just to build the reversal from. Left in the queue, it would be a second
  // New record of lane:0001 and the snapshot count below would be 2.
  g_TranQueue.Remove(original.m_nQueueId);
  CRequest reversal = MakeReversal(original);
  g_TranQueue.Add(reversal);
  CRequest marker;
  marker.m_nRequestState = REQSTATE_CANCEL;
  marker.m_nStatus = TRANSTATUS_NEW;
  marker.m_strClientId = "lane:0001";
  g_TranQueue.Add(marker);
  CValueLinkProcessor processor;
  // The snapshot is taken after all four records are queued. CancelPending has to change both the
  // queue and this copy, because dispatching works from the copy.
  CRequestList snapshot;
  g_TranQueue.CopyAll(snapshot);
  processor.CancelPending(snapshot);
  // Looks the status up in the live queue, so these checks are independent of the snapshot.
  const auto status = [](int id) {
    CRequest r;
    g_TranQueue.GetById(id, r);
    return r.m_nStatus;
  };
  EXPECT_EQ(status(mine.m_nQueueId), TRANSTATUS_CANCELLED);
  EXPECT_EQ(status(other.m_nQueueId), TRANSTATUS_NEW);
  EXPECT_EQ(status(reversal.m_nQueueId), TRANSTATUS_NEW);
  EXPECT_EQ(status(marker.m_nQueueId), TRANSTATUS_FINISHED);
  int cancelledInSnapshot = 0;
  // Adds 1 for each cancelled record. The marker does not count because it ends as FINISHED.
  for (const CRequest& r : snapshot) cancelledInSnapshot += r.m_nStatus == TRANSTATUS_CANCELLED;
  EXPECT_EQ(cancelledInSnapshot, 1);  // so the same pass does not dispatch it
}

// A new Sale must be given a final answer, since its lane is waiting for one. A reversal must not
// be dropped, so it stays New and can be dispatched after the next start.
TEST_F(ValueLinkProcessorTest, WhileStoppingNewRecordsGet4027AndReversalsStayForTheNextStart) {
  CRequest sale = QueuedRecord(TRAN_SALE);
  const CRequest original = QueuedRecord(TRAN_SALE);
  g_TranQueue.Remove(original.m_nQueueId);
  CRequest reversal = MakeReversal(original);
  g_TranQueue.Add(reversal);
  // The event is set before the dispatch and the processor is never started, so DispatchPending
  // runs on the test's own thread and sees the stop from its first record.
  g_ValueLinkStopEvent.Set();
  CValueLinkProcessor processor;
  CRequestList snapshot;
  g_TranQueue.CopyAll(snapshot);
  processor.DispatchPending(snapshot);
  CRequest r;
  ASSERT_TRUE(g_TranQueue.GetById(sale.m_nQueueId, r));
  EXPECT_EQ(r.m_nStatus, TRANSTATUS_NOT_DISPATCHED);
  EXPECT_EQ(r.m_nErrorCode, 4027);
  ASSERT_TRUE(g_TranQueue.GetById(reversal.m_nQueueId, r));
  EXPECT_EQ(r.m_nStatus, TRANSTATUS_NEW);
}

// With this transport method the road puts the record in the queue for the dial worker and ends by
// the status the worker sets. A failed exchange may have reached the host, so a Sale is reversed;
// a failed dial did not, so nothing is.
TEST_F(ValueLinkProcessorTest, TheDialHandOffEndsByTheDialWorkersStatus) {
  SetParams({{PARAM_TRANSPORT_METHOD, "2"}});
  struct Case {
    const char* why;
    int dialStatus;
    // Decides whether a failed dial is tried again. A line that was believed up may have dropped
    // since, so the record gets a second hand-off and dialSends is 2; with the line down it stays
    // at 1.
    bool lineUp;
    int tranCode;
    int status;
    int reversals;
    int dialSends;
  } cases[] = {
      {"dial reply", TRANSTATUS_DIAL_REPLY, false, TRAN_SALE, TRANSTATUS_REPLY_READY, 0, 1},
      {"dial exchange failed, Sale", TRANSTATUS_DIAL_EXCHANGE_FAILED, true, TRAN_SALE, TRANSTATUS_FAILED, 1, 1},
      {"dial exchange failed, Balance", TRANSTATUS_DIAL_EXCHANGE_FAILED, false, TRAN_BALANCE, TRANSTATUS_FAILED, 0, 1},
      {"dial failed, line was down", TRANSTATUS_DIAL_FAILED, false, TRAN_SALE, TRANSTATUS_FAILED, 0, 1},
      {"dial failed, line was up: one retry", TRANSTATUS_DIAL_FAILED, true, TRAN_SALE, TRANSTATUS_FAILED, 0, 2},
  };
  for (const Case& c : cases) {
    CFakeDialWorker dial(c.dialStatus);
    // Set before the road starts, because the line state at the hand-off is what counts.
    if (c.lineUp) g_DialLineUpEvent.Set();
    const int before = g_ReversalQueue.GetCount();
    const CRequest outcome = Road(QueuedRecord(c.tranCode));
    // The event is global, so it is reset to let the next case start with the line down.
    g_DialLineUpEvent.Reset();
    EXPECT_EQ(outcome.m_nStatus, c.status) << c.why;
    EXPECT_EQ(g_ReversalQueue.GetCount() - before, c.reversals) << c.why;
    EXPECT_EQ(dial.Handled(), c.dialSends) << c.why;
  }
  // No dial worker: the record fails at once instead of waiting for nobody.
  const CRequest alone = Road(QueuedRecord(TRAN_SALE));
  // The fake worker of the last case was destroyed at the end of its loop turn, so none is running
  // here.
  EXPECT_EQ(alone.m_nStatus, TRANSTATUS_FAILED);
  EXPECT_EQ(alone.m_HostData.strTransportErrorText, "Dial Backup is not running.");

  // IP with dial backup: a failed connection goes to the dial worker when one runs.
  SetParams({{PARAM_TRANSPORT_METHOD, "1"}});
  g_HostList.SetHosts(DeadHost(), "");
  const CRequest ipOnly = Road(QueuedRecord(TRAN_SALE));
  EXPECT_EQ(ipOnly.m_nStatus, TRANSTATUS_FAILED);
  // Without a worker the record keeps its own connection error, so the lane is told about the host
  // and not about a backup that was never in play.
  EXPECT_NE(ipOnly.m_HostData.strTransportErrorText, "Dial Backup is not running.");
  CFakeDialWorker dial;
  EXPECT_EQ(Road(QueuedRecord(TRAN_SALE)).m_nStatus, TRANSTATUS_REPLY_READY);
  EXPECT_EQ(dial.Handled(), 1);
}

// Each request thread stays with its record until the outcome is known. Holding the dial worker
// therefore holds the threads: of 70 records, 64 wait for dial and 70 - 64 = 6 stay New.
TEST_F(ValueLinkProcessorTest, AtMost64RequestThreadsRunAndTheRestWaitAsNew) {
  SetParams({{PARAM_TRANSPORT_METHOD, "2"}});
  CFakeDialWorker dial;
  // Paused before the processor starts, so no record can finish and free its thread before the
  // count is taken.
  dial.Pause(true);
  CValueLinkProcessor processor;
  ASSERT_TRUE(processor.Start());
  std::vector<int> ids;
  for (int i = 0; i < 70; ++i) ids.push_back(QueuedRecord(TRAN_SALE).m_nQueueId);
  const auto count = [&](int status) {
    int n = 0;
    for (int id : ids) {
      CRequest r;
      if (g_TranQueue.GetById(id, r) && r.m_nStatus == status) ++n;
    }
    return n;
  };
  // Dispatching runs on other threads, so the test waits for 64 before it makes the exact checks.
  ASSERT_TRUE(WaitUntil([&] { return count(TRANSTATUS_WAIT_DIAL) == 64; }));
  EXPECT_EQ(count(TRANSTATUS_NEW), 6);
  EXPECT_EQ(processor.GetInFlight(), 64);
  // As the held records finish, their threads become free and the six New ones are dispatched,
  // which brings all 70 to REPLY_READY.
  dial.Pause(false);
  EXPECT_TRUE(WaitUntil([&] { return count(TRANSTATUS_REPLY_READY) == 70; }));
  processor.Stop();
  EXPECT_EQ(processor.GetInFlight(), 0);
}

// Discovery runs after dispatch 1 and again after dispatch 100, and not in between. The records
// take the dial road, so the discovery host sees discovery traffic and no transactions.
TEST_F(ValueLinkProcessorTest, WithParameter11TheBuiltInHostsServeAndDiscoveryFollowsEvery100Dispatches) {
  // Atomic because the host's handler counts while the test's thread reads.
  std::atomic<int> discoveries{0};
  CVxnTestHost discovery(
      [&](const std::string& request) {
        if (request.rfind("GET /sd/104", 0) == 0) ++discoveries;
        return Answer(Http(StatusBody("NotFound", "")));
      },
      3);
  SetParams({{PARAM_TRANSPORT_METHOD, "1"},
             {PARAM_DO_NOT_CONNECT_ON_STARTUP, "Y"},
             {PARAM_PRIMARY_URL, discovery.Host()},
             {PARAM_SECONDARY_URL, discovery.Host()}});
  platform::GetSettings().Set("datawire", "primary_host", "builtin.example:8443");
  // The space makes this name unusable, which tests that a bad built-in host is left out of the
  // list without failing the start.
  platform::GetSettings().Set("datawire", "secondary_host", "bad host");
  g_DialLineUpEvent.Set();  // every record goes straight to the (stand-in) dial worker
  CFakeDialWorker dial;
  CValueLinkProcessor processor;
  ASSERT_TRUE(processor.Start());
  std::string current;
  ASSERT_TRUE(g_HostList.GetCurrent(current));
  EXPECT_EQ(current, "builtin.example:8443");
  // Next runs first and refills current, then the name is compared. The check passes if Next finds
  // no other host or comes back to the same one; it fails only on a move to a different name.
  EXPECT_FALSE(g_HostList.Next(current) && current != "builtin.example:8443");  // the bad one was skipped

  QueuedRecord(TRAN_BALANCE);
  ASSERT_TRUE(WaitUntil([&] { return discoveries.load() == 1; }));  // after the first dispatch
  for (int i = 0; i < 98; ++i) QueuedRecord(TRAN_BALANCE);
  // 1 + 98 = 99 dispatches. Waiting for no request in flight as well lets all of them finish
  // before the discovery count is checked.
  ASSERT_TRUE(WaitUntil([&] { return processor.GetDispatchCounter() == 99 && processor.GetInFlight() == 0; }));
  EXPECT_EQ(discoveries.load(), 1);
  QueuedRecord(TRAN_BALANCE);
  EXPECT_TRUE(WaitUntil([&] { return discoveries.load() == 2; }));  // the 100th
  // The processor stops before the event and settings are put back, so no running thread sees them
  // change. They are global and would otherwise reach later tests.
  processor.Stop();
  g_DialLineUpEvent.Reset();
  platform::GetSettings().Set("datawire", "primary_host", "");
  platform::GetSettings().Set("datawire", "secondary_host", "");
}

TEST_F(ValueLinkProcessorTest, AFailedStartUpDiscoveryFailsTheStartWithItsMessage) {
  const std::string dead = DeadHost();
  SetParams({{PARAM_PRIMARY_URL, dead}, {PARAM_SECONDARY_URL, dead}});
  CValueLinkProcessor processor;
  EXPECT_FALSE(processor.Start());
  // rfind with position 0 is a prefix test. Both addresses refuse, so the error left for the
  // caller is that of the second attempt.
  EXPECT_EQ(processor.GetLastError().rfind("2nd Attempt (", 0), 0u) << processor.GetLastError();
  // A failed start leaves the stop event set, the same state as after a stop.
  EXPECT_TRUE(g_ValueLinkStopEvent.IsSet());
}

TEST_F(ValueLinkProcessorTest, TheLoggedHostReplyHidesTheAccountAndTrack) {
  // Lengths are kept. After the leading 70, the 16 digits 6006491234567890 become twelve X and the
  // last four, 7890. After 35, all eight characters of the track become X. The first field, 3900,
  // is left as it is.
  EXPECT_EQ(valuelink::MaskHostReplyForLog(std::string("3900") + FS + "706006491234567890" + FS + "35;6006=1?"),
            std::string("3900") + FS + "70XXXXXXXXXXXX7890" + FS + "35XXXXXXXX");
}

}  // namespace

namespace {

using namespace vxntest;

// Counts the store's rows in one state by adding the result of each comparison as 0 or 1.
int RowsIn(EReversalState state) {
  int n = 0;
  for (const auto& row : reversals::Store().Rows()) n += row.state == state;
  return n;
}

// A Sale writes a Pending row before it is sent. A decline or 50202 removes the row, a time-out
// turns it into Queued, and an approval leaves it Pending. A Balance writes no row at all.
TEST_F(ValueLinkProcessorTest, AFinancialTransactionsReversalIsStoredBeforeItLeavesAndSettledByItsOutcome) {
  CHostTiming timing = GetHostTiming();
  timing.responseBudgetMs = 200;
  SetHostTimingForTest(timing);
  struct Case {
    const char* why;
    int tranCode;
    SAnswer answer;
    int pending;  // rows left pending: the approved reply waits for the lane session
    int queued;   // reversals the outcome queued
  } cases[] = {
      {"approved Sale", TRAN_SALE, Answer(TransactionReply(ApprovedHostReply())), 1, 0},
      {"declined Sale", TRAN_SALE, Answer(TransactionReply(DeclinedHostReply())), 0, 0},
      {"Sale time-out", TRAN_SALE, Silent(), 0, 1},
      {"Sale 50202", TRAN_SALE, Answer(Http(StatusBody("OK", "<ReturnCode>50202</ReturnCode>"))), 0, 0},
      {"approved Balance", TRAN_BALANCE, Answer(TransactionReply(ApprovedHostReply())), 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(reversals::EnsureStoreOpen(false));
    // The handler runs while the road is waiting for its answer, so the rows it counts were
    // written before the send.
    CVxnTestHost host([&](const std::string&) {
      SAnswer answer = c.answer;
      // The pending row is on the disk by the time the host has the request.
      EXPECT_EQ(RowsIn(EReversalState::Pending), c.tranCode == TRAN_SALE ? 1 : 0) << c.why;
      return answer;
    });
    g_HostList.SetHosts(host.Host(), "");
    const CRequest outcome = Road(QueuedRecord(c.tranCode));
    EXPECT_EQ(RowsIn(EReversalState::Pending), c.pending) << c.why;
    EXPECT_EQ(RowsIn(EReversalState::Queued), c.queued) << c.why;
    // The record carries the row's id exactly when a row is left pending, so the later step can
    // find the row it has to settle.
    EXPECT_EQ(outcome.m_nPendingReversalId != 0, c.pending == 1) << c.why;
    g_ReversalQueue.RemoveAll();
    // The store is reset before its file and key are deleted, and the next case opens an empty
    // one. Without this, rows left by one case would be counted in the next.
    reversals::ResetForTest();
    std::remove(m_folder.File("ReversalStore.db").c_str());
    std::remove(m_folder.File("keys/ReversalStore.key").c_str());  // a new store needs no old key
  }

  // A connect failure never reaches the store.
  ASSERT_TRUE(reversals::EnsureStoreOpen(false));
  g_HostList.SetHosts("", "");
  Road(QueuedRecord(TRAN_SALE));
  EXPECT_TRUE(reversals::Store().Rows().empty());
}

// A Sale that cannot be made reversible must not leave: after a crash nothing on disk would tell
// that it may need undoing. A Balance needs no reversal, so the same disk fault does not stop it.
TEST_F(ValueLinkProcessorTest, WhenThePendingReversalCannotBeStoredTheSaleIsNotSent) {
  CVxnTestHost host([](const std::string&) { return Answer(TransactionReply(ApprovedHostReply())); }, 2);
  g_HostList.SetHosts(host.Host(), "");
  ASSERT_TRUE(reversals::EnsureStoreOpen(false));
  // Installed after the store was opened, so opening succeeds and the first write of a row is what
  // fails. The hook returns an errno value to make a call fail and 0 to let it through.
  platform::SetFileFaultHookForTest([](platform::FileCall call, const std::string& path) {
    return call == platform::FileCall::Write && path.find("ReversalStore") != std::string::npos ? ENOSPC : 0;
  });
  const CRequest sale = Road(QueuedRecord(TRAN_SALE));
  const CRequest balance = Road(QueuedRecord(TRAN_BALANCE));
  // Removed before the checks, so a failing one cannot leave the fault in place for the next test.
  platform::SetFileFaultHookForTest(nullptr);
  EXPECT_EQ(sale.m_nStatus, TRANSTATUS_FAILED);
  EXPECT_EQ(sale.m_HostData.strTransportErrorText.rfind("Reversal store cannot be written", 0), 0u)
      << sale.m_HostData.strTransportErrorText;
  EXPECT_EQ(balance.m_nStatus, TRANSTATUS_REPLY_READY);  // balances carry on
  EXPECT_EQ(host.Requests().size(), 1u);                 // only the Balance went out
}

}  // namespace
