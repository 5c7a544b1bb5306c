/*
 * Draws the program's pictures with QPainter and lays them out in the About box above the version
 * text and an OK button. The banner embeds a 64-pixel icon from the same function that gives the
 * box its 32-pixel picture, so a change to the icon shows in both. The constructor builds
 * everything once, and VersionText reads the shown text back from the label.
 */
#include "app/AboutDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/TrafficMessages.h"

QPixmap ProgramIconPixmap(int size) {
  QPixmap pixmap(size, size);
  // A new pixmap holds undefined pixels until it is filled; the transparent fill keeps the corners
  // outside the rounded square clear.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0, 70, 160));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(0, 0, size, size), size / 6.0, size / 6.0);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  // Two thirds of the icon, rounded down: 42 pixels for a size of 64, 21 for 32.
  font.setPixelSize(size * 2 / 3);
  painter.setFont(font);
  painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, "T");
  return pixmap;
}

QPixmap AboutBannerPixmap() {
  QPixmap pixmap(300, 90);
  pixmap.fill(Qt::white);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Centres the icon in the height, (90 - 64) / 2 = 13. It ends at x = 74, so the text, which
  // starts at 90, stands 16 pixels to its right.
  painter.drawPixmap(10, 13, ProgramIconPixmap(64));
  painter.setPen(QColor(0, 70, 160));
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(30);
  painter.setFont(font);
  painter.drawText(QRect(90, 0, 210, 90), Qt::AlignVCenter | Qt::AlignLeft, "Tessgate");
  return pixmap;
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About");
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);

  auto* banner = new QLabel(this);
  banner->setPixmap(AboutBannerPixmap());
  banner->setAlignment(Qt::AlignCenter);
  auto* picture = new QLabel(this);
  picture->setPixmap(ProgramIconPixmap(32));
  picture->setAlignment(Qt::AlignCenter);
  m_version = new QLabel(this);
  m_version->setObjectName("version");
  m_version->setAlignment(Qt::AlignCenter);
  m_version->setStyleSheet("color: rgb(0, 0, 255); background: transparent;");
  // The last seven characters of the version text: all of "VL 5.04".
  const QString version = QString::fromLatin1(kVersionText);
  m_version->setText(version.right(7));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(banner);
  layout->addWidget(picture);
  layout->addWidget(m_version);
  layout->addWidget(buttons);
}

QString CAboutDlg::VersionText() const { return m_version->text(); }
