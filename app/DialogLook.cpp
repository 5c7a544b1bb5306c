/*
 * Turns font and style metrics into pixel sizes and adds a little painting around what the widget
 * style draws. The sizes are computed from the font, margins and style of the moment, and
 * FitLineEditTo fixes such a width on the edit, so it has to be called again when one of these
 * changes. The delegate and the spin button leave the main drawing to the style, so they follow
 * its look.
 */
#include "app/DialogLook.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QStyleOptionFrame>
#include <QStyleOptionSpinBox>

QSize DialogUnitsToPixels(const QFont& font, int x, int y) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // letters / 26 is twice the average width of the 52 letters, so adding 1 before halving rounds
  // the average: 390 pixels give 15, then 16 / 2 = 8 for an average of 7.5.
  const int baseWidth = (letters / 26 + 1) / 2;
  const int baseHeight = metrics.height();
  // Adding half the divisor rounds to the nearest pixel: with a base of 7 by 16, 186 by 89 units
  // give 1304 / 4 = 326 and 1428 / 8 = 178.
  return QSize((x * baseWidth + 2) / 4, (y * baseHeight + 4) / 8);
}

int LineEditWidthFor(const QLineEdit* edit, int characters, QChar sample) {
  // QLineEdit keeps two pixels beside its text on each side, inside the frame and text margins.
  constexpr int kInnerMargin = 2;
  const QFontMetrics metrics(edit->font());
  const QMargins margins = edit->textMargins();
  QStyleOptionFrame option;
  option.initFrom(edit);
  // initFrom takes over only the widget's general state. The frame width must be set here, because
  // the style adds the frame to the contents from this field.
  option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
  const QSize contents(
      metrics.horizontalAdvance(QString(characters, sample)) + 2 * kInnerMargin + margins.left() + margins.right() + 1,
      metrics.height() + margins.top() + margins.bottom());
  return edit->style()->sizeFromContents(QStyle::CT_LineEdit, &option, contents, edit).width();
}

void FitLineEditTo(QLineEdit* edit, int characters) { edit->setFixedWidth(LineEditWidthFor(edit, characters)); }

void ShowDisabledTextReadably(QWidget* widget) {
  // Grey enough to tell a disabled field, dark enough to read on the style's light backgrounds.
  const QColor grey(0x5a, 0x5a, 0x5a);
  QPalette palette = widget->palette();
  // Only the disabled colour group changes, so enabled fields keep their look. Child widgets
  // inherit the palette, which lets one call on a dialog reach its fields.
  for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, grey);
  widget->setPalette(palette);
}

void CGridLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyledItemDelegate::paint(painter, option, index);
  painter->save();
  painter->setPen(QColor(0xd0, 0xd0, 0xd0));
  const QRect cell = option.rect;
  // QRect's right and bottom edges are the last pixels inside the cell. With only these two sides
  // drawn, neighbouring cells do not double their lines.
  painter->drawLine(cell.topRight(), cell.bottomRight());
  painter->drawLine(cell.bottomLeft(), cell.bottomRight());
  painter->restore();
}

CSpinButton::CSpinButton(QWidget* buddy, QWidget* parent) : QWidget(parent), m_buddy(buddy) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

void CSpinButton::SetRange(int lower, int upper) {
  m_lower = lower;
  m_upper = upper;
}

QSize CSpinButton::sizeHint() const {
  // The control takes its buddy's height so that the two line up. The buddy is held by a plain
  // pointer and must still exist when this is called.
  const int height = m_buddy ? m_buddy->sizeHint().height() : 20;
  return QSize(style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) + 2, height);
}

void CSpinButton::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const int half = height() / 2;
  // The lower half takes the odd pixel: a height of 21 splits into 10 and 11.
  const QRect halves[] = {QRect(0, 0, width(), half), QRect(0, half, width(), height() - half)};
  const QStyle::PrimitiveElement arrows[] = {QStyle::PE_IndicatorSpinUp, QStyle::PE_IndicatorSpinDown};
  for (int i = 0; i < 2; ++i) {
    QStyleOptionButton button;
    button.initFrom(this);
    button.rect = halves[i];
    if (!isEnabled()) button.state &= ~QStyle::State_Enabled;
    style()->drawPrimitive(QStyle::PE_PanelButtonBevel, &button, &painter, this);
    QStyleOption arrow;
    arrow.initFrom(this);
    arrow.rect = halves[i].adjusted(2, 1, -2, -1);
    style()->drawPrimitive(arrows[i], &arrow, &painter, this);
  }
}
