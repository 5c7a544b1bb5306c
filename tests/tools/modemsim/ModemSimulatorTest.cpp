// The modem simulator driven from the terminal's end of its pty, as the server's serial port
// drives it: AT commands and their answers, dialling, the framed exchange with the dial host,
// hang-ups, and the status lines over the modem-lines socket.
#include "tools/modemsim/ModemSimulator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "tests/support/TempFolder.h"
#include "tests/tools/modemsim/TerminalSide.h"

using namespace modemsim;
using modemsimtest::CLinesClient;
using modemsimtest::CTerminal;

namespace {

const char kInit[] = "AT&FE0Q0V1&C1&Q6X4$F1&D2S7=23S12=4S25=8";
const std::string kMessage =
    "SV.9999\x1c"
    "400200\x1c"
    "12101500\x1c"
    "1312192026\x1c"
    "04100";

std::string Frame(const std::string& text) { return FrameBlock(text); }
std::string One(char c) { return std::string(1, c); }

class ModemSimulatorTest : public ::testing::Test {
protected:
  void SetUp() override {
    StartModem([](CModemSimSettings&) {});
  }

  template <typename Adjust>
  void StartModem(Adjust adjust) {
    m_modem.reset();
    CModemSimSettings settings;
    settings.linkPath = m_folder.File("modem");
    settings.linesSocketPath = m_folder.File("lines");
    settings.connectDelayMs = 0;
    settings.host.enqAfterNakMs = 20;
    adjust(settings);
    m_modem = std::make_unique<CModemSimulator>(settings, [this](const std::string& message) {
      ++m_hostCalls;
      return m_reply.empty() ? std::string() : m_reply + std::to_string(message.size());
    });
    std::string error;
    ASSERT_TRUE(m_modem->Start(&error)) << error;
    m_terminal = std::make_unique<CTerminal>(settings.linkPath);
    ASSERT_TRUE(m_terminal->IsOpen());
  }

  // Init and dial; the call is up and the host's first ENQ has been read.
  void Connect() {
    ASSERT_TRUE(m_terminal->Command(kInit));
    ASSERT_EQ(m_terminal->ReadLine(), kInit);  // echoed: E0 takes effect after the line
    ASSERT_EQ(m_terminal->ReadLine(), "OK");
    ASSERT_TRUE(m_terminal->Command("ATDT5551234"));
    ASSERT_EQ(m_terminal->ReadLine(), "CONNECT 19200");
    ASSERT_EQ(m_terminal->ReadBytes(1), One(kEnq));
  }

  // Sends a frame and reads the reply frame (and anything before it).
  std::string Exchange(const std::string& message) {
    m_terminal->Send(Frame(message));
    return m_terminal->ReadThroughFrame();
  }

  bool Wait(const std::function<bool(const CModemSimState&)>& condition) { return m_modem->WaitUntil(condition, 5000); }

  testsupport::CTempFolder m_folder;
  std::string m_reply =
      "3900\x1c"
      "76";
  std::atomic<int> m_hostCalls{0};
  std::unique_ptr<CModemSimulator> m_modem;
  std::unique_ptr<CTerminal> m_terminal;
};

TEST_F(ModemSimulatorTest, EchoesUntilE0AndAnswersInWordsOrNumbers) {
  ASSERT_TRUE(m_terminal->Command("AT"));
  EXPECT_EQ(m_terminal->ReadLine(), "AT");
  EXPECT_EQ(m_terminal->ReadLine(), "OK");
  ASSERT_TRUE(m_terminal->Command("ATE0"));
  EXPECT_EQ(m_terminal->ReadLine(), "ATE0");
  EXPECT_EQ(m_terminal->ReadLine(), "OK");
  ASSERT_TRUE(m_terminal->Command("ATI0"));  // no echo any more
  EXPECT_EQ(m_terminal->ReadLine(), "56000");
  EXPECT_EQ(m_terminal->ReadLine(), "OK");
  ASSERT_TRUE(m_terminal->Command("ATV0"));
  EXPECT_EQ(m_terminal->ReadBytes(2), "0\r");
  ASSERT_TRUE(m_terminal->Command("ATV1K"));
  EXPECT_EQ(m_terminal->ReadLine(), "ERROR");
  ASSERT_TRUE(m_terminal->Command("ATX"));  // V1 came before the error and stays
  EXPECT_EQ(m_terminal->ReadLine(), "OK");
  EXPECT_EQ(m_modem->State().commands.size(), 6u);
}

TEST_F(ModemSimulatorTest, DialAnswersEachFailureWordAndRecordsTheNumber) {
  struct Case {
    CDialAnswer answer;
    const char* line;
  } cases[] = {
      {CDialAnswer::NoCarrier, "NO CARRIER"},   {CDialAnswer::Error, "ERROR"},
      {CDialAnswer::NoDialtone, "NO DIALTONE"}, {CDialAnswer::Busy, "BUSY"},
      {CDialAnswer::NoAnswer, "NO ANSWER"},     {CDialAnswer::LineInUse, "LINE IN USE"},
      {CDialAnswer::Digital, "DIGITAL"},
  };
  ASSERT_TRUE(m_terminal->Command("ATE0"));
  ASSERT_EQ(m_terminal->ReadLine(), "ATE0");
  ASSERT_EQ(m_terminal->ReadLine(), "OK");
  for (const auto& c : cases) {
    m_modem->SetDialAnswer(c.answer);
    ASSERT_TRUE(m_terminal->Command("ATDT9,5551234"));
    EXPECT_EQ(m_terminal->ReadLine(), c.line);
    EXPECT_EQ(m_modem->State().mode, CModemMode::Command) << c.line;
  }
  CModemSimState state = m_modem->State();
  EXPECT_EQ(state.dialled.size(), std::size(cases));
  EXPECT_EQ(state.dialled.back(), "T9,5551234");
  EXPECT_EQ(state.calls, 0);
  EXPECT_FALSE(state.carrier);
}

TEST_F(ModemSimulatorTest, SilentDialNeverAnswersAndAKeyAbandonsAPendingDial) {
  ASSERT_TRUE(m_terminal->Command("ATE0"));
  ASSERT_EQ(m_terminal->ReadLine(), "ATE0");
  ASSERT_EQ(m_terminal->ReadLine(), "OK");
  m_modem->SetDialAnswer(CDialAnswer::Silence);
  ASSERT_TRUE(m_terminal->Command("ATDT1"));
  ASSERT_TRUE(Wait([](const CModemSimState& s) { return s.dialled.size() == 1; }));
  ASSERT_TRUE(m_terminal->Command("AT"));
  EXPECT_EQ(m_terminal->ReadLine(), "OK");  // nothing came for the dial before it

  m_modem->SetDialAnswer(CDialAnswer::Connect);
  m_modem->SetConnectDelay(60000);
  ASSERT_TRUE(m_terminal->Command("ATDT2"));
  ASSERT_TRUE(Wait([](const CModemSimState& s) { return s.mode == CModemMode::Dialling; }));
  ASSERT_TRUE(m_terminal->Send("x"));
  EXPECT_EQ(m_terminal->ReadLine(), "NO CARRIER");
  EXPECT_EQ(m_modem->State().calls, 0);
}

TEST_F(ModemSimulatorTest, ExchangesFramesAndKeepsTheLineUpBetweenMessages) {
  Connect();
  std::string reply = Exchange(kMessage);
  std::string expected =
      "3900\x1c"
      "76" +
      std::to_string(kMessage.size());
  EXPECT_EQ(reply, Frame(expected));
  ASSERT_TRUE(m_terminal->Send(One(kAck)));
  EXPECT_EQ(m_terminal->ReadBytes(1), One(kEnq));  // ready for the next message on the same call

  const std::string balance =
      "SV.1\x1c"
      "400400";
  EXPECT_EQ(Exchange(balance), Frame("3900\x1c"
                                     "76" +
                                     std::to_string(balance.size())));
  ASSERT_TRUE(m_terminal->Send(One(kAck)));
  EXPECT_EQ(m_terminal->ReadBytes(1), One(kEnq));

  CModemSimState state = m_modem->State();
  EXPECT_EQ(state.calls, 1);
  EXPECT_TRUE(state.carrier);
  ASSERT_EQ(state.hostMessages.size(), 2u);
  EXPECT_EQ(state.hostMessages[0], kMessage);
  EXPECT_EQ(state.hostReplies[0], expected);
}

TEST_F(ModemSimulatorTest, TerminalFrameWithBadLrcIsNakedAndTakenWhenSentAgain) {
  Connect();
  std::string bad = Frame(kMessage);
  bad.back() = static_cast<char>(bad.back() ^ 0x20);
  ASSERT_TRUE(m_terminal->Send(bad));
  EXPECT_EQ(m_terminal->ReadBytes(2), One(kNak) + One(kEnq));
  EXPECT_EQ(m_hostCalls.load(), 0);
  EXPECT_EQ(Exchange(kMessage).front(), kStx);
  EXPECT_EQ(m_hostCalls.load(), 1);
}

TEST_F(ModemSimulatorTest, HostFaultsShapeTheExchange) {
  const std::string good = Frame(
      "3900\x1c"
      "76" +
      std::to_string(kMessage.size()));
  std::string wrongLrc = good;
  wrongLrc.back() = static_cast<char>(wrongLrc.back() ^ 0x01);

  // NAK for a good frame, then ENQ: the terminal sends it again and gets the reply.
  Connect();
  m_modem->QueueFault(CExchangeFault::NakFrame);
  ASSERT_TRUE(m_terminal->Send(Frame(kMessage)));
  EXPECT_EQ(m_terminal->ReadBytes(2), One(kNak) + One(kEnq));
  EXPECT_EQ(Exchange(kMessage), good);
  EXPECT_EQ(m_hostCalls.load(), 1);  // the NAKed copy never reached the host

  // A reply with a wrong LRC, repeated correctly after the terminal's NAK.
  ASSERT_TRUE(m_terminal->Send(One(kAck)));
  ASSERT_EQ(m_terminal->ReadBytes(1), One(kEnq));
  m_modem->QueueFault(CExchangeFault::BadLrcOnce);
  EXPECT_EQ(Exchange(kMessage), wrongLrc);
  ASSERT_TRUE(m_terminal->Send(One(kNak)));
  EXPECT_EQ(m_terminal->ReadThroughFrame(), good);

  // Every send wrong: the host gives up after its resends.
  ASSERT_TRUE(m_terminal->Send(One(kAck)));
  ASSERT_EQ(m_terminal->ReadBytes(1), One(kEnq));
  m_modem->QueueFault(CExchangeFault::BadLrcAlways);
  EXPECT_EQ(Exchange(kMessage), wrongLrc);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m_terminal->Send(One(kNak)));
    EXPECT_EQ(m_terminal->ReadThroughFrame(), wrongLrc);
  }

  // Stray bytes before the reply, which carry neither STX nor NAK.
  m_modem->QueueFault(CExchangeFault::NoiseFirst);
  std::string noisy = Exchange(kMessage);
  ASSERT_GT(noisy.size(), good.size());
  EXPECT_EQ(noisy.substr(noisy.size() - good.size()), good);
  std::string noise = noisy.substr(0, noisy.size() - good.size());
  EXPECT_EQ(noise.find_first_of(std::string{kStx, kNak}), std::string::npos);
}

TEST_F(ModemSimulatorTest, NoEnqAndNoReplyFaultsLeaveTheTerminalWaiting) {
  m_modem->QueueFault(CExchangeFault::NoEnq);  // for the ENQ after the connect
  m_modem->QueueFault(CExchangeFault::NoReply);
  ASSERT_TRUE(m_terminal->Command(kInit));
  ASSERT_EQ(m_terminal->ReadLine(), kInit);
  ASSERT_EQ(m_terminal->ReadLine(), "OK");
  ASSERT_TRUE(m_terminal->Command("ATDT1"));
  ASSERT_EQ(m_terminal->ReadLine(), "CONNECT 19200");
  ASSERT_TRUE(m_terminal->Send(Frame(kMessage)));  // sent without an ENQ
  ASSERT_TRUE(Wait([](const CModemSimState& s) { return s.hostMessages.size() == 1 && s.pendingFaults == 0; }));
  // The second message is answered at once; nothing (no ENQ, no reply) came before it.
  EXPECT_EQ(Exchange(kMessage), Frame("3900\x1c"
                                      "76" +
                                      std::to_string(kMessage.size())));
}

TEST_F(ModemSimulatorTest, CarrierDropsMidExchangeOnRequestAndAsAFault) {
  CLinesClient lines(m_folder.File("lines"));
  ASSERT_TRUE(lines.IsOpen());
  Connect();
  m_modem->QueueFault(CExchangeFault::DropCarrier);
  ASSERT_TRUE(m_terminal->Send(Frame(kMessage)));
  EXPECT_EQ(m_terminal->ReadLine(), "NO CARRIER");
  EXPECT_EQ(m_hostCalls.load(), 1);  // the host took it; only the reply was lost

  ASSERT_TRUE(m_terminal->Command("ATDT1"));
  ASSERT_EQ(m_terminal->ReadLine(), "CONNECT 19200");
  ASSERT_EQ(m_terminal->ReadBytes(1), One(kEnq));
  m_modem->QueueFault(CExchangeFault::NoReply);
  ASSERT_TRUE(m_terminal->Send(Frame(kMessage)));
  ASSERT_TRUE(Wait([](const CModemSimState& s) { return s.hostMessages.size() == 2; }));
  m_modem->DropCarrier();
  EXPECT_EQ(m_terminal->ReadLine(), "NO CARRIER");

  // The lines told the same story, in order.
  for (const char* expected : {"CTS 1", "DSR 1", "DCD 0", "DCD 1", "DCD 0", "DCD 1", "DCD 0"})
    EXPECT_EQ(lines.ReadLine(), expected);
  CModemSimState state = m_modem->State();
  EXPECT_EQ(state.calls, 2);
  EXPECT_EQ(state.hangUps, 2);
  EXPECT_FALSE(state.carrier);
}

TEST_F(ModemSimulatorTest, EscapeNeedsGuardTimesAroundThePlusSigns) {
  StartModem([](CModemSimSettings& s) { s.guardTimeMs = 60000; });
  Connect();
  // Without a minute of silence before it, "+++" is data: here part of the message.
  const std::string message =
      "SV.1\x1c"
      "+++\x1c"
      "04100";
  EXPECT_EQ(Exchange(message).front(), kStx);
  ASSERT_EQ(m_modem->State().hostMessages.back(), message);
  ASSERT_TRUE(m_terminal->Send("+++"));
  ASSERT_TRUE(m_terminal->Send(One(kAck)));
  EXPECT_EQ(m_terminal->ReadBytes(1), One(kEnq));  // the ACK after the plus signs reached the host
  EXPECT_EQ(m_modem->State().mode, CModemMode::Online);
}

TEST_F(ModemSimulatorTest, EscapeThenAth0HangsUpAndAtoGoesBackOnline) {
  StartModem([](CModemSimSettings& s) { s.guardTimeMs = 0; });
  Connect();
  ASSERT_TRUE(m_terminal->Send("+++"));
  EXPECT_EQ(m_terminal->ReadLine(), "OK");
  EXPECT_EQ(m_modem->State().mode, CModemMode::OnlineCommand);
  ASSERT_TRUE(m_terminal->Command("ATO"));
  EXPECT_EQ(m_terminal->ReadLine(), "CONNECT 19200");
  EXPECT_EQ(Exchange(kMessage).front(), kStx);
  ASSERT_TRUE(m_terminal->Send(One(kAck)));
  ASSERT_EQ(m_terminal->ReadBytes(1), One(kEnq));

  ASSERT_TRUE(m_terminal->Send("+++"));
  EXPECT_EQ(m_terminal->ReadLine(), "OK");
  ASSERT_TRUE(m_terminal->Command("ATH0"));
  EXPECT_EQ(m_terminal->ReadLine(), "OK");
  CModemSimState state = m_modem->State();
  EXPECT_FALSE(state.carrier);
  EXPECT_EQ(state.mode, CModemMode::Command);
  EXPECT_EQ(state.hangUps, 1);
}

TEST_F(ModemSimulatorTest, LinesSocketReportsStatusLinesAndHearsDtr) {
  m_modem->SetDsr(false);
  CLinesClient lines(m_folder.File("lines"));
  ASSERT_TRUE(lines.IsOpen());
  EXPECT_EQ(lines.ReadLine(), "CTS 1");
  EXPECT_EQ(lines.ReadLine(), "DSR 0");
  EXPECT_EQ(lines.ReadLine(), "DCD 0");
  m_modem->SetDsr(true);
  m_modem->SetCts(false);
  EXPECT_EQ(lines.ReadLine(), "DSR 1");
  EXPECT_EQ(lines.ReadLine(), "CTS 0");
  m_modem->SetCts(true);
  EXPECT_EQ(lines.ReadLine(), "CTS 1");
  ASSERT_TRUE(lines.SetDtr(true));

  Connect();
  EXPECT_TRUE(lines.LineWaiting());  // DCD went out before CONNECT was written
  EXPECT_EQ(lines.ReadLine(), "DCD 1");

  // DTR drop under &D2: the call ends and the modem says OK.
  ASSERT_TRUE(lines.SetDtr(false));
  EXPECT_EQ(lines.ReadLine(), "DCD 0");
  EXPECT_EQ(m_terminal->ReadLine(), "OK");
  ASSERT_TRUE(lines.SetDtr(true));

  // A modem that drops the carrier on DTR but answers nothing.
  m_modem->SetAnswerDtrHangUp(false);
  ASSERT_TRUE(m_terminal->Command("ATDT1"));
  ASSERT_EQ(m_terminal->ReadLine(), "CONNECT 19200");
  ASSERT_EQ(lines.ReadLine(), "DCD 1");
  ASSERT_TRUE(lines.SetDtr(false));
  EXPECT_EQ(lines.ReadLine(), "DCD 0");
  ASSERT_TRUE(lines.SetDtr(true));
  ASSERT_TRUE(Wait([](const CModemSimState& s) { return s.dtr; }));
  ASSERT_TRUE(m_terminal->Command("ATI0"));
  ASSERT_EQ(m_terminal->ReadBytes(1), One(kEnq));  // from the call that just ended
  EXPECT_EQ(m_terminal->ReadLine(), "56000");      // and no "OK" for the hang-up before it
  EXPECT_EQ(m_terminal->ReadLine(), "OK");

  // Closing the connection counts as DTR off.
  m_modem->SetAnswerDtrHangUp(true);
  ASSERT_TRUE(m_terminal->Command("ATDT1"));
  ASSERT_EQ(m_terminal->ReadLine(), "CONNECT 19200");
  ASSERT_EQ(lines.ReadLine(), "DCD 1");
  lines.Close();
  ASSERT_TRUE(Wait([](const CModemSimState& s) { return !s.linesConnected && !s.carrier; }));
  CModemSimState state = m_modem->State();
  EXPECT_FALSE(state.dtr);
  EXPECT_EQ(state.hangUps, 3);
}

TEST_F(ModemSimulatorTest, DtrModesZeroAndOneDoNotHangUp) {
  CLinesClient lines(m_folder.File("lines"));
  ASSERT_TRUE(lines.IsOpen());
  m_modem->SetGuardTime(0);
  Connect();
  ASSERT_TRUE(m_terminal->Send("+++"));
  ASSERT_EQ(m_terminal->ReadLine(), "OK");
  ASSERT_TRUE(m_terminal->Command("AT&D1O"));
  ASSERT_EQ(m_terminal->ReadLine(), "CONNECT 19200");
  ASSERT_TRUE(lines.SetDtr(false));
  EXPECT_EQ(m_terminal->ReadLine(), "OK");
  EXPECT_EQ(m_modem->State().mode, CModemMode::OnlineCommand);
  EXPECT_TRUE(m_modem->State().carrier);
  ASSERT_TRUE(lines.SetDtr(true));
  ASSERT_TRUE(m_terminal->Command("AT&D0"));
  ASSERT_EQ(m_terminal->ReadLine(), "OK");
  ASSERT_TRUE(lines.SetDtr(false));
  ASSERT_TRUE(Wait([](const CModemSimState& s) { return !s.dtr; }));
  EXPECT_TRUE(m_modem->State().carrier);
}

TEST_F(ModemSimulatorTest, CommandAnswersCanBeSilentOrErrors) {
  m_modem->SetCommandAnswers(CCommandAnswers::Silent);
  ASSERT_TRUE(m_terminal->Command(kInit));
  ASSERT_TRUE(Wait([](const CModemSimState& s) { return s.commands.size() == 1; }));
  m_modem->SetCommandAnswers(CCommandAnswers::Error);
  ASSERT_TRUE(m_terminal->Command(kInit));
  EXPECT_EQ(m_terminal->ReadLine(), kInit);  // still echoing: the silent line was never run
  EXPECT_EQ(m_terminal->ReadLine(), "ERROR");
  m_modem->SetCommandAnswers(CCommandAnswers::Normal);
  ASSERT_TRUE(m_terminal->Command(kInit));
  EXPECT_EQ(m_terminal->ReadLine(), kInit);
  EXPECT_EQ(m_terminal->ReadLine(), "OK");
}

TEST_F(ModemSimulatorTest, LinkAndSocketFilesGoWithTheSimulator) {
  std::string slave = m_modem->SlavePath();
  char target[256] = {};
  ASSERT_GT(::readlink(m_folder.File("modem").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(slave, target);
  struct stat info {};
  ASSERT_EQ(::lstat(m_folder.File("lines").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  m_terminal.reset();
  m_modem.reset();
  EXPECT_NE(::lstat(m_folder.File("modem").c_str(), &info), 0);
  EXPECT_NE(::lstat(m_folder.File("lines").c_str(), &info), 0);

  // A regular file where the link should go is not replaced.
  m_folder.Write("modem", "keep");
  CModemSimSettings settings;
  settings.linkPath = m_folder.File("modem");
  CModemSimulator refused(settings, nullptr);
  std::string error;
  EXPECT_FALSE(refused.Start(&error));
  EXPECT_NE(error.find("not a symlink"), std::string::npos) << error;
  EXPECT_EQ(m_folder.Read("modem"), "keep");
}

}  // namespace
