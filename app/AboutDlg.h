// CAboutDlg: the About box, the program's version text in blue on white with its two pictures.
#pragma once

#include <QDialog>

class CAboutDlg : public QDialog {
  Q_OBJECT
public:
  explicit CAboutDlg(QWidget* parent = nullptr);
  QString VersionText() const;

private:
  class QLabel* m_version = nullptr;
};

// The program's pictures, drawn at run time: the icon of the window and the tray (and the
// About box's small picture), and the About box's large one.
class QPixmap;
QPixmap ProgramIconPixmap(int size);
QPixmap AboutBannerPixmap();
