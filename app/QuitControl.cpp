#include "app/QuitControl.h"

#include <QMetaObject>
#include <atomic>
#include <csignal>

#include "app/QVTView.h"

namespace {

std::atomic<CQuitControl*> g_current{nullptr};  // set and cleared on the window's thread

// What the signal handler sets: the request flag of the control that watches the signals.
std::atomic<CQuitRequest*> g_signalTarget{nullptr};
static_assert(std::atomic<CQuitRequest*>::is_always_lock_free);

extern "C" void OnStopSignal(int) {
  if (CQuitRequest* request = g_signalTarget.load()) request->Request();
}

using SignalHandler = void (*)(int);
SignalHandler g_previousInt = SIG_DFL;
SignalHandler g_previousTerm = SIG_DFL;

constexpr int kSignalPollMs = 100;

}  // namespace

CQuitControl::CQuitControl(std::function<CQVTView*()> view, std::function<void()> end)
    : m_view(std::move(view)), m_end(std::move(end)) {
  g_current = this;
  m_signalWatch.setInterval(kSignalPollMs);
  connect(&m_signalWatch, &QTimer::timeout, this, [this] {
    if (m_request.IsRequested()) TakeUpRequest();
  });
}

CQuitControl::~CQuitControl() {
  if (m_watchingSignals) {
    std::signal(SIGINT, g_previousInt);
    std::signal(SIGTERM, g_previousTerm);
    g_signalTarget.store(nullptr);
  }
  CQuitControl* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

CQuitControl* CQuitControl::Current() { return g_current.load(); }

bool IsQuitRequested() {
  const CQuitControl* quit = g_current.load();
  return quit != nullptr && quit->IsRequested();
}

void CQuitControl::WatchStopSignals() {
  if (m_watchingSignals) return;
  m_watchingSignals = true;
  g_signalTarget.store(&m_request);
  g_previousInt = std::signal(SIGINT, OnStopSignal);
  g_previousTerm = std::signal(SIGTERM, OnStopSignal);
  m_signalWatch.start();
}

void CQuitControl::Request() {
  m_request.Request();
  TakeUpRequest();
}

void CQuitControl::TakeUpRequest() {
  if (m_takenUp) return;
  m_takenUp = true;
  m_signalWatch.stop();
  // Innermost first: a box inside a dialog is answered before the dialog closes. An action may
  // end its own operation, so each runs from a copy of the list.
  const std::vector<CScope*> scopes = m_scopes;
  for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope)
    if ((*scope)->m_onQuit) (*scope)->m_onQuit();
  FinishWhenIdle();
}

void CQuitControl::FinishWhenIdle() {
  if (!m_takenUp || !m_scopes.empty() || m_finishing) return;
  QMetaObject::invokeMethod(
      this, [this] { Finish(); }, Qt::QueuedConnection);
}

void CQuitControl::Finish() {
  if (!m_scopes.empty() || m_finishing) return;
  m_finishing = true;
  {
    CScope stopping;  // a request during the stop only asks again
    if (CQVTView* view = m_view ? m_view() : nullptr; view != nullptr && view->Control().HasServer())
      view->StopInterfaces();
  }
  m_ended = true;
  if (m_end) m_end();
}

CQuitControl::CScope::CScope(std::function<void()> onQuit) : m_owner(g_current.load()), m_onQuit(std::move(onQuit)) {
  if (m_owner) m_owner->m_scopes.push_back(this);
}

CQuitControl::CScope::~CScope() {
  if (!m_owner) return;
  auto& scopes = m_owner->m_scopes;
  for (auto scope = scopes.begin(); scope != scopes.end(); ++scope) {
    if (*scope == this) {
      scopes.erase(scope);
      break;
    }
  }
  // A signal that came while the operation ran is taken up now rather than at the next poll.
  if (m_owner->IsRequested() && !m_owner->m_takenUp)
    m_owner->TakeUpRequest();
  else
    m_owner->FinishWhenIdle();
}

int CQuitControl::ExecDialog(QDialog& dialog) {
  if (IsQuitRequested()) return QDialog::Rejected;
  CScope open([&dialog] { dialog.reject(); });
  return dialog.exec();
}
