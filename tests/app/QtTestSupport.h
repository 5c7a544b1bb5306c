// The Qt application object the window tests share (made on first use, on the test thread), and
// a way to answer a modal dialog that a test opens: the answer runs once the dialog is up.
#pragma once

#include <QApplication>
#include <cstdlib>
#include <QTimer>
#include <functional>

#include "params/ParamStore.h"

namespace apptest {

inline QApplication& Qt() {
  // The window tests need no display: the offscreen platform unless the caller chose one.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs `act` on the modal dialog that opens next (polled on the event loop, so no sleeping).
inline void WhenModalOpens(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  timer->setInterval(1);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      act(modal);
    }
  });
  timer->start();
}

// Installs a parameter set for the test: the defaults with the given values changed.
inline bool InstallParameters(const std::vector<std::pair<unsigned, std::string>>& values) {
  CParamSettings set;
  set.SetDefaults();
  CParamMap map = set.GetParamMap();
  for (const auto& [number, value] : values)
    if (!map[number].SetValue(value)) return false;
  set.SetParamMap(map);
  return g_ParamStore.StoreParamSettings(set);
}

}  // namespace apptest
