#include "app/PleaseWaitDlg.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

CPleaseWaitDlg::CPleaseWaitDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), m_owner(parent) {
  auto* frame = new QFrame(this);
  frame->setFrameShape(QFrame::Box);
  auto* title = new QLabel("Please Wait . . .", frame);
  title->setAlignment(Qt::AlignCenter);
  m_message = new QLabel(frame);
  m_message->setObjectName("message");
  m_message->setAlignment(Qt::AlignCenter);
  auto* inner = new QVBoxLayout(frame);
  inner->addWidget(title);
  inner->addWidget(m_message);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(frame);
  setModal(false);
  resize(320, 110);
}

CPleaseWaitDlg::~CPleaseWaitDlg() { Close(); }

bool CPleaseWaitDlg::Create(QWidget* parent) {
  QWidget* owner = parent ? parent : QApplication::activeWindow();
  if (!owner) owner = m_owner;
  m_owner = owner;
  // A child window of its owner, so the window system keeps it above the owner (a window of its
  // own would go under a modal dialog, and its text would never be seen).
  if (owner && parentWidget() != owner) setParent(owner, windowFlags());
  if (owner && owner->isEnabled()) {
    owner->setEnabled(false);
    m_disabledOwner = true;
  }
  setEnabled(true);  // a child window stays enabled (and drawn so) under its disabled owner
  show();
  return true;
}

void CPleaseWaitDlg::SetMessage(const QString& text) { m_message->setText(text); }

QString CPleaseWaitDlg::Message() const { return m_message->text(); }

void CPleaseWaitDlg::Close() {
  if (m_disabledOwner && m_owner) m_owner->setEnabled(true);
  m_disabledOwner = false;
  hide();
}
