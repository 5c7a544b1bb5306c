/*
 * Shows the interfaces' traffic as time-stamped lines and runs their start and stop from the
 * window's thread. Workers post message numbers through the sink; PostTrafficMessage queues each
 * to the view's thread, where HandleTrafficMessage turns it into a line or a new window title. The
 * first show registers the view as the target and queues StartInterfaces. Start and stop report
 * through CViewProgress, which handles events while they work, so other slots of the view can run
 * in the middle of them.
 */
#include "app/QVTView.h"

#include <QApplication>
#include <QHeaderView>
#include <QMetaObject>
#include <memory>
#include <mutex>

#include "app/PleaseWaitDlg.h"
#include "app/QtServices.h"
#include "app/QuitControl.h"
#include "app/SetupParamsDlg.h"
#include "app/TrafficMessages.h"
#include "core/TextHelpers.h"
#include "engine/TranQueue.h"
#include "platform/Clock.h"

namespace {

// g_TrafficListWnd: the one view that traffic messages go to.
struct TrafficTarget {
  // Guards view, which worker threads read while the window's thread sets and clears it.
  std::mutex lock;
  QPointer<CQVTView> view;
};
TrafficTarget& Target() {
  // Created on first use and kept after the view is gone, so a late message still finds a valid
  // lock and an empty view.
  static TrafficTarget target;
  return target;
}

// The workers' traffic goes to the view (or nowhere once it is gone).
class CViewTrafficSink : public CTrafficSink {
public:
  // Only the number travels on; the view makes the line's text from it in its own thread.
  void Post(int message, const std::string& /*text*/) override { CQVTView::PostTrafficMessage(message); }
};

CViewTrafficSink& ViewSink() {
  static CViewTrafficSink sink;
  return sink;
}

}  // namespace

// The wait dialog and cursor of one start or stop.
class CViewProgress : public IInterfaceProgress {
public:
  explicit CViewProgress(CQVTView* view) : m_view(view) {}
  void Begin() override {
    m_wait = std::make_unique<CPleaseWaitDlg>();
    m_wait->Create(m_view->window());
    // Override cursors stack up, so each Begin needs its End; a missing one would leave the wait
    // cursor on for the whole program.
    QApplication::setOverrideCursor(Qt::WaitCursor);
  }
  void SetMessage(const std::string& text) override {
    m_view->m_waitMessages.push_back(text);
    emit m_view->waitMessage(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    if (m_wait) m_wait->SetMessage(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    // The start or stop occupies this thread, so the new text would not be painted without this
    // call. Timers and queued calls are handled here too.
    QCoreApplication::processEvents();
  }
  void End() override {
    QApplication::restoreOverrideCursor();
    if (m_wait) m_wait->Close();
    m_wait.reset();
  }
  void Pause(uint32_t milliseconds) override { PumpFor(milliseconds); }

private:
  CQVTView* m_view;
  std::unique_ptr<CPleaseWaitDlg> m_wait;
};

CQVTView::CQVTView(QWidget* parent) : QTreeWidget(parent) {
  setObjectName("trafficList");
  setColumnCount(1);
  setHeaderLabels({"Internet Traffic"});
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  header()->setStretchLastSection(true);
  // The lines are only read: no selection and no current line that new lines would push down.
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  // The title shows the time in seconds, and two updates a second keep it from skipping one. The
  // timer runs only from a successful start to the next stop.
  m_statusTimer.setInterval(500);
  connect(&m_statusTimer, &QTimer::timeout, this, &CQVTView::UpdateStatusTitle);
}

CQVTView::~CQVTView() {
  std::lock_guard<std::mutex> guard(Target().lock);
  // Unregisters only if this view is still the target, so that a view shown later keeps its
  // traffic.
  if (Target().view == this) {
    Target().view = nullptr;
    SetTrafficSink(nullptr);
  }
}

void CQVTView::showEvent(QShowEvent* event) {
  QTreeWidget::showEvent(event);
  // A window hidden to the tray gets a show event each time it comes back; the flag keeps the
  // interfaces from being started again.
  if (m_initialUpdateDone) return;
  m_initialUpdateDone = true;
  {
    std::lock_guard<std::mutex> guard(Target().lock);
    Target().view = this;
  }
  SetTrafficSink(&ViewSink());
  // Queued, so this show event can finish before the long start begins.
  QMetaObject::invokeMethod(this, &CQVTView::StartInterfaces, Qt::QueuedConnection);
}

void CQVTView::PostTrafficMessage(int message) {
  // Held until the call is queued: the destructor takes the same lock, so the view cannot go away
  // between the check and the post.
  std::lock_guard<std::mutex> guard(Target().lock);
  QPointer<CQVTView> view = Target().view;
  if (!view) return;
  QMetaObject::invokeMethod(
      view.data(),
      [view, message] {
        if (view) view->HandleTrafficMessage(message);
      },
      Qt::QueuedConnection);
}

void CQVTView::HandleTrafficMessage(int message) {
  if (message == WM_UPDATE_STATUS) {
    UpdateStatusTitle();
  } else if (message == WM_SHOW_OFFLINE) {
    ShowOffline();
  } else {
    // A number without a line of its own gives an empty text and adds nothing to the list.
    const std::string line = TrafficLineText(message);
    if (!line.empty()) AddTrafficLine(QString::fromLatin1(line.c_str()));
  }
}

void CQVTView::StartInterfaces() {
  // Nothing starts once the program was asked to end.
  if (IsQuitRequested()) return;
  // Queued, so the offline title appears when events are next handled, which can be during the
  // start itself. Once a server exists, UpdateStatusTitle replaces it.
  QMetaObject::invokeMethod(this, &CQVTView::ShowOffline, Qt::QueuedConnection);
  CQuitControl::CScope starting;
  // Passes the address of the request and not its present value, so a request made during the
  // start can still be noticed.
  if (CQuitControl* quit = CQuitControl::Current()) m_control.SetQuitRequest(&quit->QuitRequest());
  CViewProgress progress(this);
  const bool running = m_control.StartInterfaces(progress);
  if (running) m_statusTimer.start();
  // Sent after a failed start as well, with false.
  emit interfacesStarted(running);
}

void CQVTView::StopInterfaces() {
  CQuitControl::CScope stopping;
  // Stopped first, because the progress handles events during the stop and the timer would
  // otherwise go on updating the title from a control that is shutting down.
  m_statusTimer.stop();
  CViewProgress progress(this);
  m_control.StopInterfaces(progress);
}

// Returns 1 when the user answers No, with everything still running, and 0 once the interfaces are
// stopped. The question is asked only while a server has connections.
int CQVTView::ConfirmStop() {
  if (m_control.HasServer() && m_control.GetConnectionCount() != 0) {
    const int answer = platform::ShowMessageBox(
        "There are Client connections in Process.\rAre you SURE you want to do this?\r\r", platform::MB_YESNO, 0);
    if (answer == platform::IDNO) return 1;
  }
  StopInterfaces();
  return 0;
}

void CQVTView::UpdateStatusTitle() {
  if (!m_control.HasServer()) return;
  const std::string title =
      FormatString("  Brimtoll XML 5.0 (ValueLink) #Requests-> %d    #Sockets-> %d     %s%s", g_TranQueue.GetCount(),
                   m_control.GetConnectionCount(), platform::FormatLocalNow("%H:%M:%S").c_str(), "");
  if (QWidget* frame = window()) frame->setWindowTitle(QString::fromLatin1(title.c_str()));
}

void CQVTView::ShowOffline() {
  if (QWidget* frame = window()) frame->setWindowTitle(kOfflineTitle);
}

void CQVTView::AddTrafficLine(const QString& text) {
  const QString line = QString::fromLatin1(platform::FormatLocalNow("[%m/%d/%y %H:%M:%S] ").c_str()) + text;
  insertTopLevelItem(0, new QTreeWidgetItem(QStringList{line}));
  setCurrentItem(nullptr);
  // Trims in batches: the 51st line cuts the list to the newest 25, and the next cut comes 26
  // lines later. New lines go in at the top, so the oldest are those from index 25 on.
  // takeTopLevelItem hands the item over to the caller, hence the delete.
  if (topLevelItemCount() > 50) {
    setUpdatesEnabled(false);
    while (topLevelItemCount() > 25) delete takeTopLevelItem(25);
    setUpdatesEnabled(true);
  }
}

void CQVTView::OnMerchantParameters() {
  CSetupParamsDlg setup;
  const int result = CQuitControl::ExecDialog(setup);
  // Once the program is asked to end the dialog closes without its restart: the end's ordered
  // stop follows, and nothing starts again.
  if (IsQuitRequested()) return;
  // An attempted download restarts the interfaces even when the dialog was cancelled. The stop
  // comes first and asks nothing, unlike ConfirmStop, so open connections do not hold it up.
  if (result == QDialog::Accepted || setup.DownloadAttempted()) {
    StopInterfaces();
    StartInterfaces();
  }
}
