// CPleaseWaitDlg: the small modeless "Please Wait . . ." window that the start and stop of the
// interfaces and the parameter download show while they work. While it shows, its owner (the
// window that was active) is disabled, so no menu command or close request reaches the view;
// Enter and Escape do not close it, only Close or its destruction does.
#pragma once

#include <QDialog>
#include <QPointer>

class QLabel;

class CPleaseWaitDlg : public QDialog {
  Q_OBJECT
public:
  explicit CPleaseWaitDlg(QWidget* parent = nullptr);
  ~CPleaseWaitDlg() override;

  // Shows the window over its owner (parent, else the active window), as the owner's child
  // window, disabling the owner when it was enabled. True when the window exists.
  bool Create(QWidget* parent = nullptr);
  void SetMessage(const QString& text);
  QString Message() const;
  // Gives the owner back (only when this window disabled it) and hides the window.
  void Close();

protected:
  void reject() override {}
  void accept() override {}

private:
  QPointer<QWidget> m_owner;
  bool m_disabledOwner = false;
  QLabel* m_message = nullptr;
};
