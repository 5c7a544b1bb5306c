// The desktop program as a person meets it, on the offscreen platform with scripted boxes: the
// start with a parameter set still at its defaults, a configured start serving a lane, the close
// with lanes connected, a second copy refused, the traffic list, and pictures of the window and
// dialogs written to the build tree.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QThread>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/AboutDlg.h"
#include "app/MainFrame.h"
#include "app/QVTView.h"
#include "app/SetupParamsDlg.h"
#include "app/TessgateApp.h"
#include "app/TrafficMessages.h"
#include "core/Logger.h"
#include "engine/TranQueue.h"
#include "engine/reversal/Reversal.h"
#include "params/ParamSettings.h"
#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "platform/InstanceLock.h"
#include "tests/app/QtTestSupport.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/ScriptedMessageBox.h"
#include "tests/support/TempFolder.h"
#include "tools/dwsim/DatawireSim.h"
#include "tools/laneclient/LaneClient.h"
#include "tools/portalsim/PortalSimulator.h"

namespace {

const char kIni[] =
    "[crypto]\n"
    "lane_passphrase = app lane pass phrase\n"
    "portal_passphrase = app portal pass phrase\n"
    "passphrase_even_add = 5\n"
    "passphrase_odd_add = 9\n"
    "key_store_dir = keys\n"
    "[params]\n"
    "default_phone_number = 5551234\n"
    "[lanes]\n"
    "port = 0\n";

// Keeps the event loop running until the condition holds (false when it never did).
template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::yieldCurrentThread();
  }
  return true;
}

class AppTest : public ::testing::Test {
protected:
  void SetUp() override {
    apptest::Qt();
    dir.Write("tessgate.ini", kIni);
    setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
  }
  void TearDown() override {
    app.ExitInstance();
    reversals::ResetForTest();  // each test has its own working folder and store
    g_ParamStore.StoreParamSettings(CParamSettings());
    unsetenv("XDG_RUNTIME_DIR");
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const auto& box : boxes.Shown()) texts.push_back(box.text);
    return texts;
  }
  bool StartConfigured() {
    if (!app.InitInstance(dir.Path(), false)) return false;
    // The first show posted the start; with the defaults it stops at the configuration check.
    if (!WaitUntil([&] { return !Texts().empty(); })) return false;
    if (!apptest::InstallParameters({{PARAM_MERCHANT_ID, "70010000001"}, {PARAM_DO_NOT_CONNECT_ON_STARTUP, "Y"}}))
      return false;
    Frame()->View()->Control().SetClientDrainForTest(0);
    Frame()->View()->StartInterfaces();
    return Frame()->View()->Control().HasServer();
  }
  CMainFrame* Frame() { return app.MainFrame(); }

  testsupport::CTempFolder dir;
  testsupport::CScriptedMessageBox boxes;
  CTessgateApp app;
};

TEST_F(AppTest, FirstStartWithTheDefaultsStartsNothing) {
  ASSERT_TRUE(app.InitInstance(dir.Path(), false));
  ASSERT_TRUE(WaitUntil([&] { return !Texts().empty(); }));
  EXPECT_EQ(Texts(), std::vector<std::string>{"Configuration not Set! - Use Setup | Merchant Parameters"});
  ASSERT_TRUE(WaitUntil([&] { return Frame()->windowTitle() == kOfflineTitle; }));
  EXPECT_FALSE(Frame()->View()->Control().HasServer());
  EXPECT_TRUE(Frame()->View()->WaitMessages().empty()) << "no wait dialog";
  EXPECT_FALSE(Frame()->View()->IsStatusTimerRunning());
}

TEST_F(AppTest, ConfiguredStartServesALaneAndTheCloseAsksWhileItIsConnected) {
  ASSERT_TRUE(StartConfigured());
  CQVTView* view = Frame()->View();
  EXPECT_TRUE(view->IsStatusTimerRunning());
  const std::vector<std::string>& steps = view->WaitMessages();
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front(), "Starting the Server Transaction Reversal Thread ...");
  EXPECT_EQ(steps.back(), "Initializing Client TCP/IP Interface....");

  laneclient::CLaneClient lane;
  lane.SetTimeoutMs(20000);
  std::string error;
  bool connected = false;
  std::thread client([&] {
    connected = lane.Connect("127.0.0.1", static_cast<uint16_t>(view->Control().GetPort()), &error) &&
                lane.ReadGreeting(&error);
  });
  ASSERT_TRUE(WaitUntil([&] { return Frame()->windowTitle().contains("#Sockets-> 1"); }))
      << Frame()->windowTitle().toStdString();
  client.join();
  ASSERT_TRUE(connected) << error;
  EXPECT_TRUE(Frame()->windowTitle().startsWith("  Brimtoll XML 5.0 (ValueLink) #Requests-> 0    #Sockets-> 1     "));

  // No: the program keeps running; Yes: everything stops and the window closes.
  boxes.Answer(platform::IDNO);
  EXPECT_FALSE(Frame()->OnClose());
  EXPECT_TRUE(view->Control().HasServer());
  EXPECT_TRUE(Frame()->TrayIcon()->isVisible());
  EXPECT_EQ(Texts().back(), "There are Client connections in Process.\rAre you SURE you want to do this?\r\r");
  boxes.Answer(platform::IDYES);
  EXPECT_TRUE(Frame()->OnClose());
  EXPECT_FALSE(view->Control().HasServer());
  EXPECT_FALSE(Frame()->isVisible());
  EXPECT_EQ(view->WaitMessages().back(), "Shutting down Clients...");
}

TEST_F(AppTest, TheCaptionCloseAndAltF4DoNothing) {
  ASSERT_TRUE(app.InitInstance(dir.Path(), false));
  QCloseEvent close;
  QCoreApplication::sendEvent(Frame(), &close);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_TRUE(Frame()->isVisible());
}

TEST_F(AppTest, MinimisingKeepsTheWindowWhenThereIsNoTray) {
  ASSERT_TRUE(app.InitInstance(dir.Path(), false));
  ASSERT_TRUE(WaitUntil([&] { return !Texts().empty(); })) << "the start stopped at the configuration check";
  ASSERT_TRUE(apptest::InstallParameters({{PARAM_GO_TO_SYSTEM_TRAY, "Y"}}));
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
  Frame()->showMinimized();
  WaitUntil([] { return false; }, 50);  // let a hide that should not come have its chance
  EXPECT_TRUE(Frame()->isVisible());
}

TEST_F(AppTest, ASecondCopyIsRefusedAndLeavesTheRunningCopysLogAlone) {
  platform::CInstanceLock running;
  ASSERT_TRUE(running.Acquire(kInstanceLockName));
  EXPECT_FALSE(app.InitInstance(dir.Path(), false));
  EXPECT_EQ(Texts(), std::vector<std::string>{"Only one instance of Tessgate TCP may be run at a time!"});
  EXPECT_EQ(Frame(), nullptr);
  app.ExitInstance();
  EXPECT_FALSE(platform::FileExists(dir.File("CORVANE_LOGS"))) << "a refused copy touches no log";
}

TEST_F(AppTest, AReversalStoreThatCannotBeReadRefusesTheStartInABox) {
  dir.Write("ReversalStore.db", std::string(4096, 'x'));
  EXPECT_FALSE(app.InitInstance(dir.Path(), false));
  const auto texts = Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("ReversalStore.db"), std::string::npos) << texts[0];
  EXPECT_EQ(Frame(), nullptr);
  EXPECT_EQ(dir.Read("ReversalStore.db"), std::string(4096, 'x')) << "the store is left as it was";
}

// The disk refuses the reversal store's writes up to the stop: the stop says how many changes
// it could not write (a log line), and the program's end status tells it; a box says it too,
// but only to the one who chose File, Exit, not after a stop signal.
class AppStoreBehindTest : public AppTest {
protected:
  // Starts, makes a change the disk refuses, stops the one way or the other and ends the program.
  void StopWithTheStoreBehind(bool fromMenu) {
    ASSERT_TRUE(StartConfigured());
    const std::string storeFile = dir.File("ReversalStore.db");
    platform::SetFileFaultHookForTest([storeFile](platform::FileCall call, const std::string& path) {
      return call == platform::FileCall::Write && path.rfind(storeFile, 0) == 0 ? ENOSPC : 0;
    });
    CRequest sale;
    sale.m_nTranCode = TRAN_SALE;
    sale.m_strAcctNo = "6006491234567890";
    sale.m_strPurchaseAmount = "1250";
    AddReversal(sale, "of TIMEOUT (IP) from Datawire.");
    boxesBefore = boxes.Shown().size();
    if (fromMenu) {
      EXPECT_TRUE(Frame()->OnClose());
    } else {
      Frame()->View()->StopInterfaces();  // what the stop signal does before the event loop ends
    }
    EXPECT_EQ(app.ExitInstance(), 1);
    platform::SetFileFaultHookForTest(nullptr);
    g_TranQueue.RemoveAll();
    g_ReversalQueue.RemoveAll();
    const auto loggedLines = [&] {
      std::string log;
      for (const auto& entry : std::filesystem::directory_iterator(dir.File("CORVANE_LOGS")))
        log += dir.Read("CORVANE_LOGS/" + entry.path().filename().string());
      return log.find("at the stop - those reversals may be sent again at the next start") != std::string::npos;
    };
    EXPECT_TRUE(WaitUntil(loggedLines)) << "the log tells it either way";
  }
  size_t boxesBefore = 0;
};

TEST_F(AppStoreBehindTest, AfterFileExitABoxTellsIt) {
  StopWithTheStoreBehind(true);
  const auto texts = Texts();
  ASSERT_EQ(texts.size(), boxesBefore + 1);
  EXPECT_NE(texts.back().find("reversal change"), std::string::npos) << texts.back();
  EXPECT_NE(texts.back().find("could not be written to the reversal store " + dir.File("ReversalStore.db")),
            std::string::npos)
      << texts.back();
  EXPECT_NE(texts.back().find("may be sent again at the next start"), std::string::npos) << texts.back();
}

TEST_F(AppStoreBehindTest, AfterAStopSignalNoBoxWaitsForAClick) {
  StopWithTheStoreBehind(false);
  EXPECT_EQ(Texts().size(), boxesBefore);
}

TEST_F(AppTest, TrafficLinesFromWorkerThreadsNewestFirstAndCutBackTo25) {
  ASSERT_TRUE(app.InitInstance(dir.Path(), false));
  CQVTView* view = Frame()->View();
  std::thread worker([] { PostTraffic(WM_AUTH_REQUEST_SENT); });
  worker.join();
  ASSERT_TRUE(WaitUntil([&] { return view->topLevelItemCount() == 1; }));
  EXPECT_TRUE(view->topLevelItem(0)->text(0).endsWith("] Sending Auth Request to ValueLink."));
  for (int i = 2; i <= 50; ++i) view->AddTrafficLine(QString("line %1").arg(i));
  EXPECT_EQ(view->topLevelItemCount(), 50);
  view->AddTrafficLine("line 51");
  EXPECT_EQ(view->topLevelItemCount(), 25);
  EXPECT_TRUE(view->topLevelItem(0)->text(0).endsWith("line 51"));
  EXPECT_TRUE(view->topLevelItem(24)->text(0).endsWith("line 27"));
}

TEST_F(AppTest, APostToAViewThatIsGoneIsDropped) {
  {
    ASSERT_TRUE(app.InitInstance(dir.Path(), false));
    app.ExitInstance();
  }
  CQVTView::PostTrafficMessage(WM_AUTH_RESPONSE_RECEIVED);
  QCoreApplication::processEvents();
  SUCCEED();
}

TEST_F(AppTest, ASaleThroughTheDatawireSimulatorShowsItsTrafficInTheWindow) {
  dwsim::CDatawireSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start(2, &error)) << error;
  ASSERT_TRUE(sim.WriteCaFile(dir.File("ca.pem"), &error)) << error;
  dir.Write("tessgate.ini", std::string(kIni) + "[tls]\nca_file = ca.pem\n");
  // A merchant whose discovery hosts (parameters 7 and 8) are the simulator's.
  dir.Write("MerchantParams.dat", "3;21;99032159997;00000000001;0001;00010203040506070809;N;0;" + sim.HostName(0) +
                                      ";" + sim.HostName(1) + ";N;;N;Y;N;0;1;;5551234;3;1;;;");
  ASSERT_TRUE(app.InitInstance(dir.Path(), false));
  CQVTView* view = Frame()->View();
  view->Control().SetClientDrainForTest(0);
  ASSERT_TRUE(WaitUntil([&] { return view->Control().HasServer(); })) << ::testing::PrintToString(Texts());

  std::atomic<bool> done{false};
  std::string replyText;
  std::thread lane([&] {
    laneclient::CLaneClient client;
    client.SetTimeoutMs(20000);
    laneclient::CLaneSecrets secrets;
    secrets.passPhrase = "app lane pass phrase";
    secrets.evenAdd = 5;
    secrets.oddAdd = 9;
    bool nonceOk = false;
    laneclient::CLaneFrame ack, reply;
    if (client.Connect("127.0.0.1", static_cast<uint16_t>(view->Control().GetPort()), &error) &&
        client.ReadGreeting(&error) && client.Login(secrets, &nonceOk, &error) == 2000 &&
        client.SendRequest("LANE1",
                           {{"TStream", "Transaction"},
                            {"MerchantID", "1"},
                            {"TranType", "PrePaid"},
                            {"TranCode", "Sale"},
                            {"InvoiceNo", "1001"},
                            {"RefNo", "2002"},
                            {"AcctNo", "6006491234567890"},
                            {"Purchase", "1.00"}},
                           &error) &&
        client.ReadFrame(&ack) && client.ReadFrame(&reply))
      replyText = reply.text;
    done.store(true);
  });
  const bool finished = WaitUntil([&] { return done.load(); });
  lane.join();
  ASSERT_TRUE(finished);
  EXPECT_NE(replyText.find("Approved"), std::string::npos) << replyText << error;

  std::vector<std::string> lines;
  ASSERT_TRUE(WaitUntil([&] {
    lines.clear();
    for (int i = 0; i < view->topLevelItemCount(); ++i) lines.push_back(view->topLevelItem(i)->text(0).toStdString());
    return lines.size() >= 4;
  })) << ::testing::PrintToString(lines);
  auto shows = [&](const std::string& text) {
    for (const std::string& line : lines)
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
    return false;
  };
  EXPECT_TRUE(shows("Sending Service Discovery Request to ValueLink.")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(shows("Sending Auth Request to ValueLink.")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(shows("Auth Response Received from ValueLink.")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(WaitUntil([&] { return Frame()->windowTitle().contains("#Requests->"); }));
  view->StopInterfaces();
}

TEST_F(AppTest, SetupLoadsNewParametersFromThePortalAndOkRestartsTheInterfaces) {
  portalsim::CPortalSimOptions options;
  options.passPhrase = "app portal pass phrase";
  options.evenAdd = 5;
  options.oddAdd = 9;
  portalsim::CPortalSimulator portal(options);
  std::string error;
  ASSERT_TRUE(portal.Start(&error)) << error;
  portal.SetValue(1, "55500000001");
  dir.Write("ca.pem", portal.CaChainPem());
  dir.Write("tessgate.ini", std::string(kIni) + "[tls]\nca_file = ca.pem\n[portal]\nprimary_server = 127.0.0.1:" +
                                std::to_string(portal.Port()) + "\ndevice_id = DEV-1\nmachine_id = MACHINE-1\n");
  ASSERT_TRUE(StartConfigured());
  CQVTView* view = Frame()->View();
  const size_t stepsBefore = view->WaitMessages().size();
  apptest::WhenModalOpens([](QWidget* modal) {
    auto* setup = static_cast<CSetupParamsDlg*>(modal);
    setup->OnLoadNewParameters();
    setup->accept();
  });
  view->OnMerchantParameters();
  EXPECT_EQ(Texts().back(),
            "Parameters Successfully Loaded\r\nSome Changes may not take effect until you 'OK' the Setup Screen.");
  EXPECT_EQ(g_ParamStore.GetParamSettings().GetParamMap().GetParamValue(PARAM_MERCHANT_ID), "55500000001");
  // The interfaces were stopped and started again with the new set.
  const std::vector<std::string> steps(view->WaitMessages().begin() + static_cast<long>(stepsBefore),
                                       view->WaitMessages().end());
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "Stopping New Client Connections ...");
  EXPECT_EQ(steps.back(), "Initializing Client TCP/IP Interface....");
  EXPECT_TRUE(view->Control().HasServer());
  view->StopInterfaces();
}

// A site that names its lane port keeps it: Setup's OK restarts the interfaces on the same port.
TEST_F(AppTest, TheLanePortOfTheSettingsIsKeptWhenSetupsOkRestartsTheInterfaces) {
  // A port the system picks and gives back, as run.sh writes one for its demo site.
  testsupport::CLoopbackListener probe;
  ASSERT_GT(probe.Port(), 0);
  probe.Close();
  const int port = probe.Port();
  std::string ini = kIni;
  ini.replace(ini.find("port = 0"), 8, "port = " + std::to_string(port));
  dir.Write("tessgate.ini", ini);

  ASSERT_TRUE(StartConfigured());
  CQVTView* view = Frame()->View();
  EXPECT_EQ(view->Control().GetPort(), port);
  apptest::WhenModalOpens([](QWidget* modal) { static_cast<QDialog*>(modal)->accept(); });
  view->OnMerchantParameters();
  ASSERT_TRUE(view->Control().HasServer());
  EXPECT_EQ(view->Control().GetPort(), port);
  laneclient::CLaneClient lane;
  lane.SetTimeoutMs(20000);
  std::string error;
  EXPECT_TRUE(lane.Connect("127.0.0.1", static_cast<uint16_t>(port), &error) && lane.ReadGreeting(&error)) << error;
  lane.Close();
  view->StopInterfaces();
}

TEST_F(AppTest, RendersTheWindowAndDialogsForAPerson) {
  ASSERT_TRUE(StartConfigured());
  CQVTView* view = Frame()->View();
  for (int message :
       {WM_DISCOVERY_REQUEST_SENT, WM_DISCOVERY_RESPONSE_RECEIVED, WM_AUTH_REQUEST_SENT, WM_AUTH_RESPONSE_RECEIVED})
    view->AddTrafficLine(QString::fromStdString(TrafficLineText(message)));
  view->UpdateStatusTitle();
  const std::string out = std::string(TESSGATE_PICTURE_DIR);
  platform::CreateFolder(out);
  EXPECT_TRUE(Frame()->grab().save(QString::fromStdString(out + "/main-window.png")));
  CSetupParamsDlg setup;
  setup.adjustSize();
  EXPECT_TRUE(setup.grab().save(QString::fromStdString(out + "/setup-dialog.png")));
  CAboutDlg about;
  about.adjustSize();
  EXPECT_TRUE(about.grab().save(QString::fromStdString(out + "/about-box.png")));
  view->StopInterfaces();
}

}  // namespace
