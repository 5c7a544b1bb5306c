// The desktop program as a person meets it, on the offscreen platform with scripted boxes: the
// start with a parameter set still at its defaults, a configured start serving a lane, the close
// with lanes connected, a second copy refused, the traffic list, and pictures of the window and
// dialogs written to the build tree.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/AboutDlg.h"
#include "app/LaneFile.h"
#include "app/LaneSetupDlg.h"
#include "app/MainFrame.h"
#include "app/PleaseWaitDlg.h"
#include "app/QVTView.h"
#include "app/QtServices.h"
#include "app/QuitControl.h"
#include "app/SetupParamsDlg.h"
#include "app/TessgateApp.h"
#include "app/TrafficMessages.h"
#include "comms/transport/TransportEvents.h"
#include "core/Logger.h"
#include "engine/TranQueue.h"
#include "engine/reversal/Reversal.h"
#include "params/ParamSettings.h"
#include "platform/Event.h"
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

// A portal simulator that shares the program's portal pass phrase.
portalsim::CPortalSimOptions PortalOptions() {
  portalsim::CPortalSimOptions options;
  options.passPhrase = "app portal pass phrase";
  options.evenAdd = 5;
  options.oddAdd = 9;
  return options;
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
  // The settings that make the portal simulator the program's parameter portal.
  void UsePortal(const portalsim::CPortalSimulator& portal) {
    dir.Write("ca.pem", portal.CaChainPem());
    dir.Write("tessgate.ini", std::string(kIni) + "[tls]\nca_file = ca.pem\n[portal]\nprimary_server = 127.0.0.1:" +
                                  std::to_string(portal.Port()) + "\ndevice_id = DEV-1\nmachine_id = MACHINE-1\n");
  }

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
  // The caption has no close button (X11 window managers honour the hints only when customised).
  EXPECT_TRUE(Frame()->windowFlags().testFlag(Qt::CustomizeWindowHint));
  EXPECT_FALSE(Frame()->windowFlags().testFlag(Qt::WindowCloseButtonHint));
  EXPECT_TRUE(Frame()->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
}

TEST_F(AppTest, TheIdleTextComesBackAfterAMenuOrAButtonShowedItsPrompt) {
  ASSERT_TRUE(app.InitInstance(dir.Path(), false));
  QStatusBar* status = Frame()->statusBar();
  EXPECT_EQ(status->currentMessage(), "Ready");
  QAction* setupMenu = nullptr;
  for (QAction* top : Frame()->menuBar()->actions())
    if (top->menu() && top->menu()->actions().contains(Frame()->SetupAction())) setupMenu = top;
  ASSERT_NE(setupMenu, nullptr);
  QMenu* setup = setupMenu->menu();
  Frame()->menuBar()->setActiveAction(setupMenu);  // "Setup" opened from the menu bar
  ASSERT_TRUE(WaitUntil([&] { return setup->isVisible(); }));
  // The pointer moves onto "Merchant Parameters".
  const QPointF point = setup->actionGeometry(Frame()->SetupAction()).center();
  for (int step = 0; step < 8; ++step) {  // a menu takes the pointer's first small moves for a jitter
    QMouseEvent move(QEvent::MouseMove, point, setup->mapToGlobal(point), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(setup, &move);
  }
  EXPECT_EQ(status->currentMessage(), "Merchant Parameters");
  setup->hide();
  EXPECT_EQ(status->currentMessage(), "Ready");
  // A toolbar button's prompt while the pointer is over it, then the empty prompt as it leaves.
  QStatusTipEvent over("About");
  QCoreApplication::sendEvent(Frame(), &over);
  EXPECT_EQ(status->currentMessage(), "About");
  QStatusTipEvent left("");
  QCoreApplication::sendEvent(Frame(), &left);
  EXPECT_EQ(status->currentMessage(), "Ready");
}

TEST_F(AppTest, BoxesOnAPlatformWithoutAScreenGoToStandardErrorWithTheirAnswer) {
  ASSERT_FALSE(CQtMessageBoxService::BoxesAreSeen());
  CQtMessageBoxService service;
  struct Case {
    unsigned type;
    int answer;
    const char* printed;
  };
  const Case cases[] = {
      {platform::MB_OK, platform::IDOK, "answered: OK"},
      {platform::MB_YESNO | platform::MB_ICONQUESTION, platform::IDYES, "answered: Yes"},
      {platform::MB_YESNO | platform::MB_DEFBUTTON2, platform::IDNO, "answered: No"},
      {platform::MB_OKCANCEL | platform::MB_DEFBUTTON2, platform::IDCANCEL, "answered: Cancel"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(service.Show("Parameter Load Failed - x\r\n\r\n  Try Again?", c.type, 0), c.answer);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("[Tessgate] Parameter Load Failed - x\n\n  Try Again?\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
  }
  // A refused start says why on standard error, where run.sh keeps it.
  platform::CInstanceLock running;
  ASSERT_TRUE(running.Acquire(kInstanceLockName));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(app.InitInstance(dir.Path(), true));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Only one instance of Tessgate TCP may be run at a time!"), std::string::npos) << printed;
  EXPECT_TRUE(Texts().empty()) << "the scripted boxes were not asked";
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
  // No line stays marked as new lines push it down.
  view->setCurrentItem(view->topLevelItem(3));
  view->AddTrafficLine("line 52");
  EXPECT_EQ(view->currentItem(), nullptr);
  EXPECT_TRUE(view->selectedItems().isEmpty());
  EXPECT_EQ(view->selectionMode(), QAbstractItemView::NoSelection);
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
  // The window as a merchant sees it with a lane's Sale in its traffic.
  EXPECT_TRUE(Frame()->grab().save(apptest::PicturePath("main-window.png")));
  view->StopInterfaces();
}

TEST_F(AppTest, SetupLoadsNewParametersFromThePortalAndOkRestartsTheInterfaces) {
  portalsim::CPortalSimulator portal(PortalOptions());
  std::string error;
  ASSERT_TRUE(portal.Start(&error)) << error;
  portal.SetValue(1, "55500000001");
  UsePortal(portal);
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

// The window stops and starts its interfaces (Setup's OK, a download) while a Sale's request
// thread waits for its outcome: the stop cuts the wait off and its pending reversal stays; the
// start that follows queues it, in the same process.
TEST_F(AppTest, TheInterfacesRestartQueuesAPendingReversalTheStopCutOff) {
  ASSERT_TRUE(StartConfigured());
  CQVTView* view = Frame()->View();
  CRequest sale;
  sale.m_nTranCode = TRAN_SALE;
  sale.m_strTranCode = "Sale";
  sale.m_nRequestState = REQSTATE_ACCEPTED;
  sale.m_strAcctNo = "6006491234567890";
  sale.m_strPurchaseAmount = "100";
  sale.m_HostData.strHostRequest = "SV.1";
  std::string error;
  ASSERT_TRUE(StorePendingReversal(sale, &error)) << error;  // as the request thread does before the send
  const uint64_t id = sale.m_nPendingReversalId;
  view->StopInterfaces();
  ASSERT_TRUE(reversals::Store().Find(id));
  EXPECT_EQ(reversals::Store().Find(id)->state, EReversalState::Pending);
  view->StartInterfaces();
  ASSERT_TRUE(view->Control().HasServer());
  EXPECT_TRUE(WaitUntil([&] {
    const auto row = reversals::Store().Find(id);
    return row && row->state != EReversalState::Pending;
  })) << "queued as its first attempt";
  EXPECT_EQ(reversals::Store().Find(id)->record.m_nReversalAttempts, 1u);
  view->StopInterfaces();
}

TEST_F(AppTest, RendersTheDialogsForAPerson) {
  ASSERT_TRUE(StartConfigured());
  const std::string fs(1, FS);
  dir.Write(kLanesFileName, "1" + fs + "Front counter\r\n2" + fs + "Drive-through\r\n");
  ASSERT_TRUE(apptest::InstallParameters(
      {{PARAM_MERCHANT_ID, "70010000001"}, {PARAM_DO_NOT_CONNECT_ON_STARTUP, "Y"}, {PARAM_LANE_IDS, "1$2$3"}}));
  CSetupParamsDlg setup;
  setup.show();
  EXPECT_TRUE(setup.grab().save(apptest::PicturePath("setup-dialog.png")));

  CLaneSetupDlg lanes;
  lanes.show();
  lanes.List()->setCurrentItem(lanes.List()->topLevelItem(1));
  EXPECT_TRUE(lanes.grab().save(apptest::PicturePath("lane-setup.png")));
  CLaneEditDlg edit("2", "Drive-through lane by the north door, second till.");
  edit.show();
  EXPECT_TRUE(edit.grab().save(apptest::PicturePath("lane-edit.png")));
  CAboutDlg about;
  about.show();
  EXPECT_TRUE(about.grab().save(apptest::PicturePath("about-box.png")));

  // "Load New Parameters" with a portal that keeps the download waiting: the wait dialog over Setup.
  platform::CEvent release(true);
  CSetupParamsDlg::SetParameterDownload([&release](std::string* error) {
    release.Wait(20000);
    *error = "Unable to Connect to VORN Server";
    return false;
  });
  boxes.Answer(platform::IDNO);
  bool drawn = false;
  QTimer watch;
  watch.setInterval(1);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* wait = setup.findChild<CPleaseWaitDlg*>();
    if (!wait || !wait->isVisible()) return;
    watch.stop();
    QPixmap picture = setup.grab();
    QPainter painter(&picture);
    painter.drawPixmap(wait->geometry().topLeft() - setup.geometry().topLeft(), wait->grab());
    painter.end();
    drawn = picture.save(apptest::PicturePath("please-wait.png"));
    release.Set();
  });
  watch.start();
  setup.OnLoadNewParameters();
  EXPECT_TRUE(drawn);
  Frame()->View()->StopInterfaces();
}

// The end of the program by a stop signal (SIGTERM, as run.sh and a service stop send it), with
// the same CQuitControl the program makes: the end it asks for is counted instead of leaving the
// event loop.
class QuitTest : public AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    quit = std::make_unique<CQuitControl>([this] { return Frame() != nullptr ? Frame()->View() : nullptr; },
                                          [this] { ++ends; });
    quit->WatchStopSignals();
  }
  void TearDown() override {
    quit.reset();
    g_ValueLinkStopEvent.Reset();
    AppTest::TearDown();
  }
  // The stop signal comes as the start or stop in the view shows `step` (the first time after
  // this call).
  void SignalAtStep(const std::string& step) {
    QObject::connect(Frame()->View(), &CQVTView::waitMessage, Frame()->View(), [this, step](const QString& text) {
      if (signalled || text.toStdString() != step) return;
      SendStopSignal();
    });
  }
  void SendStopSignal() {
    signalled = true;
    signalAt = Frame()->View()->WaitMessages().size();
    std::raise(SIGTERM);
    EXPECT_TRUE(quit->IsRequested()) << "the handler sets the request";
  }
  // How often the start or stop step was begun after the signal.
  int BegunAfterSignal(const std::string& step) {
    const auto& steps = Frame()->View()->WaitMessages();
    return static_cast<int>(std::count(steps.begin() + static_cast<long>(signalAt), steps.end(), step));
  }
  // The end came once, with `stops` ordered stops begun after the signal and nothing started
  // after it; the program's end then logs its shutdown.
  void ExpectOneEnd(int stops) {
    ASSERT_TRUE(signalled);
    ASSERT_TRUE(WaitUntil([&] { return ends > 0; })) << "the program never ended";
    EXPECT_EQ(BegunAfterSignal("Stopping New Client Connections ..."), stops);
    for (const char* start :
         {"Starting the Server Transaction Reversal Thread ...", "Initializing Client TCP/IP Interface...."})
      EXPECT_EQ(BegunAfterSignal(start), 0) << start;
    EXPECT_FALSE(Frame()->View()->Control().HasServer());
    EXPECT_FALSE(Frame()->View()->IsStatusTimerRunning());
    app.ExitInstance();
    EXPECT_TRUE(WaitUntil([&] { return LogText().find("Server Shutdown . . .") != std::string::npos; })) << LogText();
  }
  std::string LogText() {
    std::string text;
    QDir logs(QString::fromStdString(dir.File("CORVANE_LOGS")));
    for (const QString& name : logs.entryList(QDir::Files)) text += dir.Read("CORVANE_LOGS/" + name.toStdString());
    return text;
  }
  void SignalDuringSetupsRestart(const std::string& step);
  // A lane connected to the running server until the test ends (it reads nothing more).
  bool ConnectLane(laneclient::CLaneClient& lane) {
    lane.SetTimeoutMs(20000);
    std::string error;
    bool connected = false;
    std::thread client([&] {
      connected = lane.Connect("127.0.0.1", static_cast<uint16_t>(Frame()->View()->Control().GetPort()), &error) &&
                  lane.ReadGreeting(&error);
    });
    const bool counted = WaitUntil([&] { return Frame()->View()->Control().GetConnectionCount() == 1; });
    client.join();
    return connected && counted;
  }

  std::unique_ptr<CQuitControl> quit;
  int ends = 0;
  bool signalled = false;
  size_t signalAt = 0;
};

TEST_F(QuitTest, AStopSignalDuringFileExitsStopLetsThatStopFinishAlone) {
  ASSERT_TRUE(StartConfigured());
  // The stop keeps pumping the window's events a while after the lane has gone.
  Frame()->View()->Control().SetClientDrainForTest(1000);
  laneclient::CLaneClient lane;
  ASSERT_TRUE(ConnectLane(lane));
  SignalAtStep("Shutting down Clients...");
  boxes.Answer(platform::IDYES);  // "There are Client connections in Process."
  EXPECT_TRUE(Frame()->OnClose());
  ExpectOneEnd(0);
}

// The restart after Setup's OK, with the signal as it reaches the step.
void QuitTest::SignalDuringSetupsRestart(const std::string& step) {
  ASSERT_TRUE(StartConfigured());
  Frame()->View()->Control().SetClientDrainForTest(300);
  SignalAtStep(step);
  apptest::WhenModalOpens([](QWidget* modal) { static_cast<QDialog*>(modal)->accept(); });
  Frame()->View()->OnMerchantParameters();
}

TEST_F(QuitTest, AStopSignalWhileABoxIsOpenAnswersItWithItsDefaultButton) {
  ASSERT_TRUE(StartConfigured());
  laneclient::CLaneClient lane;
  ASSERT_TRUE(ConnectLane(lane));
  // The Qt boxes, shown as dialogs here although nobody sees them.
  CQtMessageBoxService shown(true);
  platform::SetMessageBoxService(&shown);
  QString question;
  bool closedByTheTest = false;
  apptest::WhenModalOpens([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    question = box->text();
    SendStopSignal();
    // Should the box stay open, it is closed here after a while and the test fails.
    QTimer::singleShot(10000, box, [box, &closedByTheTest] {
      closedByTheTest = true;
      box->button(QMessageBox::No)->click();
    });
  });
  // File, Exit asks first while a lane is connected; the box's default is Yes, so the close goes on.
  const bool closed = Frame()->OnClose();
  platform::SetMessageBoxService(&boxes);
  EXPECT_EQ(question, "There are Client connections in Process.\nAre you SURE you want to do this?\n\n");
  EXPECT_FALSE(closedByTheTest);
  EXPECT_TRUE(closed);
  // A box after the request is answered at once, without a dialog.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shown.Show("Parameter Load Failed - x\r\n\r\n  Try Again?", platform::MB_YESNO, 0), platform::IDYES);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("answered: Yes"), std::string::npos);
  ExpectOneEnd(1);
}

TEST_F(QuitTest, AStopSignalDuringSetupsRestartStopLetsItFinishAndStartsNothing) {
  SignalDuringSetupsRestart("Shutting down Clients...");
  ExpectOneEnd(0);
}

TEST_F(QuitTest, AStopSignalDuringSetupsRestartStartStartsNothingMoreAndStopsOnce) {
  SignalDuringSetupsRestart("Attempting to Connect to ValueLink ...");
  ExpectOneEnd(1);
}

TEST_F(QuitTest, AStopSignalWithSetupOpenAfterADownloadClosesItWithoutTheRestart) {
  ASSERT_TRUE(StartConfigured());
  CSetupParamsDlg::SetParameterDownload([](std::string*) { return true; });
  bool closedByTheTest = false;
  apptest::WhenModalOpens([&](QWidget* modal) {
    auto* setup = static_cast<CSetupParamsDlg*>(modal);
    setup->OnLoadNewParameters();
    ASSERT_EQ(Texts().back(),
              "Parameters Successfully Loaded\r\nSome Changes may not take effect until you 'OK' the Setup Screen.");
    SendStopSignal();
    // The dialog stays until the window's thread takes the request up, then closes as cancelled;
    // should it not, it is closed here after a while and the test fails.
    QTimer::singleShot(10000, setup, [setup, &closedByTheTest] {
      closedByTheTest = true;
      setup->reject();
    });
  });
  Frame()->View()->OnMerchantParameters();
  EXPECT_FALSE(closedByTheTest);
  ExpectOneEnd(1);
}

TEST_F(QuitTest, AStopSignalDuringADownloadStopsItThroughItsStopEvent) {
  // A portal that accepts the connection and then says nothing: the download waits for it.
  portalsim::CPortalSimulator portal(PortalOptions());
  portal.SetFault(portalsim::CPortalFault(portalsim::EPortalFault::SilentBeforeChallenge));
  std::string error;
  ASSERT_TRUE(portal.Start(&error)) << error;
  UsePortal(portal);
  ASSERT_TRUE(StartConfigured());
  bool waitOverSetup = false;
  QTimer watch;
  watch.setInterval(1);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* setup = qobject_cast<CSetupParamsDlg*>(QApplication::activeModalWidget());
    CPleaseWaitDlg* wait = setup != nullptr ? setup->findChild<CPleaseWaitDlg*>() : nullptr;
    if (wait == nullptr || !wait->isVisible()) return;
    watch.stop();
    waitOverSetup = wait->Message() == "Attempting to Retrieve Parameters from VORN...";
    SendStopSignal();
  });
  apptest::WhenModalOpens([&](QWidget* modal) {
    watch.start();
    static_cast<CSetupParamsDlg*>(modal)->OnLoadNewParameters();
  });
  Frame()->View()->OnMerchantParameters();
  EXPECT_TRUE(waitOverSetup);
  EXPECT_TRUE(g_ValueLinkStopEvent.IsSet()) << "the download was stopped through the stop event";
  // The failure was answered without a second try.
  const auto texts = Texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& text) { return text.rfind("Parameter Load Failed - ", 0) == 0; }),
            1)
      << ::testing::PrintToString(texts);
  ExpectOneEnd(1);
  portal.Stop();
  EXPECT_LE(portal.Exchanges().size(), 1u);
}

TEST_F(QuitTest, AStopSignalWhileNothingIsUnderWayStopsOnceAndEnds) {
  ASSERT_TRUE(StartConfigured());
  SendStopSignal();
  ASSERT_TRUE(WaitUntil([&] { return ends > 0; }));
  // A start asked for afterwards starts nothing.
  Frame()->View()->StartInterfaces();
  EXPECT_FALSE(Frame()->View()->Control().HasServer());
  ExpectOneEnd(1);
}

}  // namespace
