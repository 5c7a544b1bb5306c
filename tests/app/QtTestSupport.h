// The Qt application object the window tests share (made on first use, on the test thread), a
// way to answer a modal dialog that a test opens (the answer runs once the dialog is up), and
// what the tests read from the pictures and fields of a dialog.
#pragma once

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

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

// The contrast ratio of two colours by their relative luminance (1 = none, 21 = black on white).
inline double ContrastRatio(QColor a, QColor b) {
  auto luminance = [](QColor c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  double la = luminance(a), lb = luminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

// How readable the text drawn in a part of a picture is: the contrast between the part's most
// common colour (its background) and the colour that stands out most from it (the text's).
inline double TextContrastIn(const QImage& picture, const QRect& part) {
  std::map<QRgb, int> counts;
  for (int y = part.top(); y <= part.bottom(); ++y)
    for (int x = part.left(); x <= part.right(); ++x) ++counts[picture.pixel(x, y)];
  QRgb background = 0;
  int most = 0;
  for (const auto& [colour, count] : counts)
    if (count > most) most = count, background = colour;
  double best = 1.0;
  for (const auto& [colour, count] : counts) best = std::max(best, ContrastRatio(QColor(background), QColor(colour)));
  return best;
}

// The room a line edit has for its text (inside its frame and margins).
inline int TextRoom(const QLineEdit* edit) {
  QStyleOptionFrame option;
  option.initFrom(edit);
  option.rect = edit->rect();
  option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
  const QMargins margins = edit->textMargins();
  return edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit).width() - margins.left() -
         margins.right() - 4;
}

// Where the pictures of the window tests go (the build tree's pictures folder).
inline QString PicturePath(const char* name) {
  QDir().mkpath(TESSGATE_PICTURE_DIR);
  return QString(TESSGATE_PICTURE_DIR) + "/" + name;
}

}  // namespace apptest
