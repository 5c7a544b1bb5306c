// The dial-backup worker against a scripted modem on a pseudo-terminal: start refusals, the
// first record initialising and dialling, the call kept up for the next one, every dial failure
// answer, the frame handshake (NAK and resend, bad LRC and repeat), exchange failures, the
// fresh call for a reversal, and Stop in the middle of an exchange. Records enter g_TranQueue
// with status 8 as the ValueLink worker hands them over.
#include "comms/dial/DialBackup.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/comms/DialWorkerFixture.h"

namespace {

using testsupport::CScriptedModem;
using testsupport::Fast;
using testsupport::WaitUntil;

// Each test sets how the scripted modem behaves, hands records to a real worker through
// g_TranQueue and compares the record it leaves with what the modem saw: commands, frames, ACKs,
// NAKs, dials and hang-ups. The modem's counts grow over a whole test, so loops compare
// differences. What the worker does after publishing a record, such as an ACK or a hang-up, is
// polled for with WaitUntil. The approval is joined from pieces because "38AB12" written directly
// after \x1c would be read as more digits of the hex escape.
const std::string kApproval = std::string("3900") + '\x1c' + "38AB12";

// These texts are compared as prefixes of the worker's error, so the error may carry more detail
// behind them.
constexpr char kDsrText[] = "DSR found Inactive on Com Port 1.\r\nMake Sure Corvane Device is Connected and Powered.";
constexpr char kCtsText[] =
    "CTS found Inactive on Com Port 1.\r\nYou may have a defective COM Port.\r\nIf you are emulating a COM "
    "Port,(USB to Serial Converter or equivalent)\r\nthe emulation may not fully support Flow Control.\r\nFlow "
    "Control is required.\r\n";

using DialBackupTest = testsupport::DialWorkerTest;

TEST(DialFrame, FrameLrcAndDialCommand) {
  const std::string frame = BuildDialFrame("SV.1");
  // Four payload characters plus STX, ETX and the LRC make 7.
  ASSERT_EQ(frame.size(), 7u);
  EXPECT_EQ(frame.front(), kDialStx);
  EXPECT_EQ(frame.substr(1, 4), "SV.1");
  EXPECT_EQ(frame[5], kDialEtx);
  // The LRC is the XOR of the payload and the ETX. STX is left out, so a check that included it
  // would reject good frames.
  EXPECT_EQ(frame[6], static_cast<char>('S' ^ 'V' ^ '.' ^ '1' ^ kDialEtx));
  // CheckLrc takes the bare payload and brings in the ETX itself. For an empty payload the LRC is
  // therefore just the ETX, as the last check shows.
  EXPECT_TRUE(CheckLrc("SV.1", frame[6]));
  EXPECT_FALSE(CheckLrc("SV.2", frame[6]));
  EXPECT_TRUE(CheckLrc("", kDialEtx));

  EXPECT_EQ(BuildDialCommand("", "5551234"), "ATDT5551234");
  // The prefix goes in unchanged between ATDT and the number. In modem dial strings the comma is a
  // pause, here after the 9.
  EXPECT_EQ(BuildDialCommand("9,", "5551234"), "ATDT9,5551234");
}

TEST_F(DialBackupTest, StartFailsWithTheReasonWhenThePortIsNotUsable) {
  struct Case {
    const char* why;
    bool dsr, cts;
    std::string pattern;
    std::string text;
  } cases[] = {
      {"DSR off", false, true, modem.DevicePath(), kDsrText},
      {"CTS off", true, false, modem.DevicePath(), kCtsText},
      {"no such device", true, true, dir.File("no-such-tty"), "Could not Open Com Port 1."},
      {"pattern with %s", true, true, "/dev/tty%s", "invalid setting [serial] device_pattern"},
  };
  for (const Case& c : cases) {
    CScriptedModem::SBehaviour lines;
    lines.dsr = c.dsr;
    lines.cts = c.cts;
    modem.SetBehaviour(lines);
    platform::GetSettings().Set("serial", "device_pattern", c.pattern);
    EXPECT_FALSE(worker.Start(1)) << c.why;
    EXPECT_EQ(worker.GetLastError().substr(0, c.text.size()), c.text) << c.why;
    EXPECT_FALSE(IsDialWorkerRunning()) << c.why;
  }
  // The port was closed again each time: with the lines back on the worker starts.
  modem.SetBehaviour(CScriptedModem::SBehaviour());
  // The last case left an unusable pattern in the settings, so the modem's own path has to be put
  // back before the worker can start.
  platform::GetSettings().Set("serial", "device_pattern", modem.DevicePath());
  StartWorker();
  EXPECT_TRUE(IsDialWorkerRunning());
  worker.Stop();
  EXPECT_FALSE(IsDialWorkerRunning());
}

TEST_F(DialBackupTest, FirstRecordDialsAndTheCallStaysUpForTheNext) {
  StartWorker();
  const CRequest first = Outcome(HandOver(TRAN_SALE, "SV.first"));
  EXPECT_EQ(first.m_nStatus, TRANSTATUS_DIAL_REPLY);
  EXPECT_EQ(first.m_HostData.strRawHostReply, kApproval);
  EXPECT_TRUE(first.m_HostData.bApproved);  // the reply was parsed into the record
  // The init string goes out before the dial command, and both are sent only when the first record
  // arrives and there is no call yet.
  EXPECT_EQ(modem.Commands(), (std::vector<std::string>{kModemInitString, "ATDT9,5551234"}));
  EXPECT_TRUE(g_DialLineUpEvent.IsSet());

  const CRequest second = Outcome(HandOver(TRAN_BALANCE, "SV.second"));
  EXPECT_EQ(second.m_nStatus, TRANSTATUS_DIAL_REPLY);
  EXPECT_EQ(modem.Dials(), 1);  // same call
  EXPECT_EQ(modem.Frames(), (std::vector<std::string>{"SV.first", "SV.second"}));
  // The ACK may reach the modem after the record already shows its reply, so the count is awaited
  // instead of read once.
  EXPECT_TRUE(WaitUntil([&] { return modem.Acks() == 2; }));

  // Stopping closes the port, which drops DTR and with it the call.
  worker.Stop();
  EXPECT_TRUE(WaitUntil([&] { return !modem.DtrOn() && !modem.Online(); }));
}

TEST_F(DialBackupTest, AnEmptyDialPrefixDialsThePhoneNumberAlone) {
  // The other tests dial with the prefix "9,"; this replaces it with an empty one, and neither the
  // 9 nor its comma may remain.
  InstallDialNumber("", "5551234");
  StartWorker();
  EXPECT_EQ(Outcome(HandOver(TRAN_SALE, "SV.1")).m_nStatus, TRANSTATUS_DIAL_REPLY);
  EXPECT_EQ(modem.Commands().back(), "ATDT5551234");
}

TEST_F(DialBackupTest, EveryFailedDialLeavesStatusNineWithItsText) {
  struct Case {
    std::string answer;
    std::string text;
  } cases[] = {
      {"NO CARRIER", "NO CARRIER"},
      {"ERROR", "ERROR"},
      {"NO DIALTONE", "NO DIALTONE"},
      {"BUSY", "BUSY"},
      {"NO ANSWER", "NO ANSWER"},
      {"LINE IN USE", "LINE IN USE"},
      {"DIGITAL LINE DETECTED", "DIGITAL LINE DETECTED"},  // the whole answer line
      {"RINGING", "Failed To Connect."},
      {"", "Modem Failed - No Response to Dial Command"},
  };
  StartWorker(Fast());
  for (const Case& c : cases) {
    CScriptedModem::SBehaviour modemAnswers;
    modemAnswers.dialAnswer = c.answer;
    modem.SetBehaviour(modemAnswers);
    const CRequest r = Outcome(HandOver(TRAN_SALE, "SV.1"));
    EXPECT_EQ(r.m_nStatus, TRANSTATUS_DIAL_FAILED) << c.answer;
    EXPECT_EQ(r.m_HostData.strTransportErrorText, c.text) << c.answer;
    // No frame can leave without a call, so the record must not be marked as possibly at the host;
    // that mark would suggest a sale to be undone.
    EXPECT_FALSE(r.m_bMayHaveReachedHost) << c.answer;
  }
  EXPECT_TRUE(modem.Frames().empty());
  EXPECT_FALSE(g_DialLineUpEvent.IsSet());
}

TEST_F(DialBackupTest, AModemThatDoesNotAnswerTheInitIsTriedTwice) {
  CScriptedModem::SBehaviour silent;
  silent.answerCommands = false;
  modem.SetBehaviour(silent);
  StartWorker(Fast());
  const CRequest r = Outcome(HandOver(TRAN_SALE, "SV.1"));
  EXPECT_EQ(r.m_nStatus, TRANSTATUS_DIAL_FAILED);
  EXPECT_EQ(r.m_HostData.strTransportErrorText, "Modem Failed - No Response to Init Command");
  // Exactly two init strings and nothing after them: the worker gives up without trying to dial.
  EXPECT_EQ(modem.Commands(), (std::vector<std::string>{kModemInitString, kModemInitString}));
}

TEST_F(DialBackupTest, RefusedFramesAndRepliesAreRepeatedInTheSameWindow) {
  struct Case {
    const char* why;
    int nakFrames, badLrcReplies;
    size_t framesSeen;
    int naksSent;
  } cases[] = {
      {"host NAKs the frame, then ENQ", 1, 0, 2, 0},
      {"reply with a bad LRC, then repeated", 0, 1, 1, 1},
  };
  StartWorker();
  for (const Case& c : cases) {
    CScriptedModem::SBehaviour quirks;
    quirks.nakFrames = c.nakFrames;
    quirks.badLrcReplies = c.badLrcReplies;
    modem.SetBehaviour(quirks);
    // The modem counts over the whole test, so the values before the record are kept and
    // subtracted.
    const size_t framesBefore = modem.Frames().size();
    const int naksBefore = modem.Naks();
    const CRequest r = Outcome(HandOver(TRAN_SALE, "SV.1"));
    EXPECT_EQ(r.m_nStatus, TRANSTATUS_DIAL_REPLY) << c.why;
    EXPECT_EQ(r.m_HostData.strRawHostReply, kApproval) << c.why;
    EXPECT_EQ(modem.Frames().size() - framesBefore, c.framesSeen) << c.why;
    EXPECT_EQ(modem.Naks() - naksBefore, c.naksSent) << c.why;
  }
  // Both repeats, and the change from one case to the next, happen on the first call.
  EXPECT_EQ(modem.Dials(), 1);
}

TEST_F(DialBackupTest, AFailedExchangeLeavesStatusElevenAndHangsUp) {
  struct Case {
    const char* why;
    CScriptedModem::SBehaviour behaviour;
    std::string text;
  } cases[4];
  cases[0] = {"no reply", {}, "Timeout Waiting for Response."};
  cases[0].behaviour.answerFrames = false;
  cases[1] = {"carrier lost", {}, "Lost Carrier Waiting for Response."};
  cases[1].behaviour.dropCarrierOnFrame = true;
  cases[2] = {"every reply with a bad LRC", {}, "Bad LRC on Response NAK'd."};
  // The count is far beyond what fits in the window, so a good reply never comes and the window
  // ends the exchange.
  cases[2].behaviour.badLrcReplies = 1000000;
  cases[3] = {"no ENQ and no reply", {}, "Timeout Waiting for Response."};
  // Without an ENQ the worker still sends its frame in the end, so this case too counts as
  // possibly at the host.
  cases[3].behaviour.enqWithConnect = false;
  cases[3].behaviour.answerFrames = false;

  StartWorker(Fast());
  for (const Case& c : cases) {
    modem.SetBehaviour(c.behaviour);
    const int dialsBefore = modem.Dials();
    const CRequest r = Outcome(HandOver(TRAN_SALE, "SV.1"));
    EXPECT_EQ(r.m_nStatus, TRANSTATUS_DIAL_EXCHANGE_FAILED) << c.why;
    EXPECT_EQ(r.m_HostData.strTransportErrorText, c.text) << c.why;
    // This mark separates these failures from failed dials: the host may have acted on the frame
    // although no usable reply came back.
    EXPECT_TRUE(r.m_bMayHaveReachedHost) << c.why << ": the frame went out";
    EXPECT_EQ(modem.Dials(), dialsBefore + 1) << c.why;  // each on a call of its own
    // The hang-up can follow the record's status, so the test waits for the line to drop before
    // the next case changes the modem's behaviour. Otherwise that case could meet the old call.
    EXPECT_TRUE(WaitUntil([&] { return !modem.Online(); })) << c.why;
  }
  EXPECT_TRUE(WaitUntil([&] { return !g_DialLineUpEvent.IsSet(); }));
}

TEST_F(DialBackupTest, AReversalWhileTheLineIsUpGoesOnAFreshCall) {
  StartWorker();
  EXPECT_EQ(Outcome(HandOver(TRAN_SALE, "SV.sale")).m_nStatus, TRANSTATUS_DIAL_REPLY);
  ASSERT_TRUE(g_DialLineUpEvent.IsSet());
  // The sale must leave the call up, so that the single hang-up counted below belongs to the
  // reversal.
  EXPECT_EQ(modem.HangUps(), 0);

  const CRequest reversal = Outcome(HandOver(TRAN_REVERSAL, "SV.reversal"));
  EXPECT_EQ(reversal.m_nStatus, TRANSTATUS_DIAL_REPLY);
  EXPECT_EQ(modem.HangUps(), 1);
  // Two dials and the two frames in order show that the reversal was sent once, on the second
  // call, and that the sale was not sent again.
  EXPECT_EQ(modem.Dials(), 2);
  EXPECT_EQ(modem.Frames(), (std::vector<std::string>{"SV.sale", "SV.reversal"}));
}

TEST_F(DialBackupTest, StopDuringAnExchangeFailsTheRecordsOfThatPass) {
  CScriptedModem::SBehaviour silentHost;
  silentHost.answerFrames = false;
  modem.SetBehaviour(silentHost);
  StartWorker();  // the full 35 s window: only Stop ends it
  const int first = HandOver(TRAN_SALE, "SV.1");
  const int second = HandOver(TRAN_SALE, "SV.2");
  // One frame seen means that the first record is waiting for its reply while the second has not
  // been sent. Stopping earlier could catch the worker still dialling.
  ASSERT_TRUE(WaitUntil([&] { return modem.Frames().size() == 1; }));
  worker.Stop();
  EXPECT_FALSE(IsDialWorkerRunning());

  CRequest r;
  ASSERT_TRUE(g_TranQueue.GetById(first, r));
  EXPECT_EQ(r.m_nStatus, TRANSTATUS_DIAL_EXCHANGE_FAILED);
  EXPECT_EQ(r.m_HostData.strTransportErrorText, "Dial Backup Server Shutting Down.");
  EXPECT_TRUE(r.m_bMayHaveReachedHost) << "its frame had gone out";
  // The next record of the pass fails at once, on the line if it is still up, else on its
  // first modem command.
  ASSERT_TRUE(g_TranQueue.GetById(second, r));
  const std::set<std::pair<int, std::string>> allowed = {
      {TRANSTATUS_DIAL_EXCHANGE_FAILED, "Dial Backup Server Shutting Down."},
      {TRANSTATUS_DIAL_FAILED, "Com Port Transmit Failed!"}};
  // Status and text are looked up as a pair, so the text of one outcome together with the status
  // of the other does not pass.
  EXPECT_EQ(allowed.count({r.m_nStatus, r.m_HostData.strTransportErrorText}), 1u)
      << r.m_nStatus << " " << r.m_HostData.strTransportErrorText;
  EXPECT_FALSE(r.m_bMayHaveReachedHost) << "its frame never went out";
  // The count is still 1 after the stop, which confirms from the modem's side that the second
  // record's frame was not sent.
  EXPECT_EQ(modem.Frames().size(), 1u);
}

}  // namespace
