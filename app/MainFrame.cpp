#include "app/MainFrame.h"

#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTimer>
#include <QToolBar>

#include "app/AboutDlg.h"
#include "app/QVTView.h"
#include "app/QuitControl.h"
#include "app/TrafficMessages.h"
#include "params/ParamSettings.h"
#include "params/ParamStore.h"

CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle("Brimtoll");
  setWindowIcon(QIcon(ProgramIconPixmap(32)));
  // No close button on the caption: the window system draws only the hints asked for once the
  // customise hint is set.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinMaxButtonsHint);
  m_document.OnNewDocument();
  m_view = new CQVTView(this);
  setCentralWidget(m_view);

  QMenu* file = menuBar()->addMenu("&File");
  m_exit = file->addAction("E&xit");
  QMenu* setup = menuBar()->addMenu("Setup");
  m_setup = setup->addAction("&Merchant Parameters");
  m_setup->setStatusTip("Merchant Parameters");
  m_setup->setToolTip("Setup");
  QMenu* help = menuBar()->addMenu("&Help");
  m_about = help->addAction("&About");
  m_about->setStatusTip("About");

  QToolBar* toolbar = addToolBar("Toolbar");
  toolbar->setObjectName("toolbar");
  toolbar->setIconSize(QSize(16, 16));
  m_setup->setIcon(QIcon(ProgramIconPixmap(16)));
  toolbar->addAction(m_setup);
  toolbar->addSeparator();
  toolbar->addAction(m_about);

  ShowIdlePrompt();
  // A menu that closes leaves the prompt of its last item behind unless the idle text comes back.
  for (QMenu* menu : {file, setup, help}) connect(menu, &QMenu::aboutToHide, this, &CMainFrame::ShowIdlePrompt);
  for (const char* indicator : {"CAP", "NUM", "SCRL"}) {
    auto* label = new QLabel(indicator, this);
    label->setEnabled(false);
    statusBar()->addPermanentWidget(label);
  }

  m_tray = new QSystemTrayIcon(QIcon(ProgramIconPixmap(32)), this);
  m_tray->setToolTip(QString::fromLatin1(kVersionText).left(127));
  m_tray->show();
  connect(m_tray, &QSystemTrayIcon::activated, this, &CMainFrame::OnTrayActivated);

  connect(m_exit, &QAction::triggered, this, [this] { OnClose(); });
  connect(m_setup, &QAction::triggered, m_view, &CQVTView::OnMerchantParameters);
  connect(m_about, &QAction::triggered, this, [this] {
    CAboutDlg about(this);
    CQuitControl::ExecDialog(about);
  });
  resize(720, 420);
}

CMainFrame::~CMainFrame() = default;

void CMainFrame::ShowIdlePrompt() { statusBar()->showMessage(kIdlePrompt); }

bool CMainFrame::event(QEvent* event) {
  // An empty prompt (the pointer left a menu item or a toolbar button) brings the idle text back.
  if (event->type() == QEvent::StatusTip && static_cast<QStatusTipEvent*>(event)->tip().isEmpty()) {
    ShowIdlePrompt();
    return true;
  }
  return QMainWindow::event(event);
}

bool CMainFrame::GoToTrayWhenMinimised() {
  return g_ParamStore.GetParamSettings().GetParamMap().GetParamValue(PARAM_GO_TO_SYSTEM_TRAY) == "Y";
}

bool CMainFrame::OnClose() {
  if (m_view && m_view->ConfirmStop() != 0) return false;
  m_tray->hide();
  m_closeAccepted = true;
  close();
  return true;
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  // Only File, Exit closes the window: the caption's close button and Alt+F4 do nothing.
  if (m_closeAccepted)
    event->accept();
  else
    event->ignore();
}

void CMainFrame::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
  // Without a tray the hidden window could never come back.
  if (GoToTrayWhenMinimised() && QSystemTrayIcon::isSystemTrayAvailable()) QTimer::singleShot(0, this, &QWidget::hide);
}

void CMainFrame::OnTrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick || !GoToTrayWhenMinimised()) return;
  showNormal();
  raise();
  activateWindow();
}
