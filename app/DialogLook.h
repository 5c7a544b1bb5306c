// Small helpers that give the dialogs their sizes and looks: a size in dialog units (the unit the
// dialog layouts were drawn in: a quarter of the font's average character width, an eighth of its
// height), a line edit just wide enough for a number of characters, a list whose rows carry grid
// lines without losing the style's own selection painting, and the up-down arrows that sit beside
// a number field; disabled fields drawn in a grey that can be read.
#pragma once

#include <QStyledItemDelegate>
#include <QWidget>

class QLineEdit;

// Pixels of `x` by `y` dialog units in the font: the average width is that of the 52 letters
// (rounded as the dialog manager rounds it), the height the font's line height.
QSize DialogUnitsToPixels(const QFont& font, int x, int y);

// The width a line edit needs to show `characters` characters of `sample` (its font, its frame
// and its text margins included).
int LineEditWidthFor(const QLineEdit* edit, int characters, QChar sample = QLatin1Char('0'));
// Keeps the edit at the width of `characters` digits.
void FitLineEditTo(QLineEdit* edit, int characters);

// Draws the disabled fields and labels of the widget in a grey that reads against their
// backgrounds (the dialogs show parameters in disabled controls, which the style draws very pale).
void ShowDisabledTextReadably(QWidget* widget);

// Paints an item as the style does (selection included), then its right and bottom grid lines.
class CGridLineDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The up-down control of a number field: two arrow buttons drawn by the style beside their
// buddy edit, with the range the field's value keeps to. The dialogs show parameters only, so the
// arrows are drawn greyed when the control is disabled and do nothing.
class CSpinButton : public QWidget {
  Q_OBJECT
public:
  explicit CSpinButton(QWidget* buddy, QWidget* parent = nullptr);

  void SetRange(int lower, int upper);
  int Lower() const { return m_lower; }
  int Upper() const { return m_upper; }
  QWidget* Buddy() const { return m_buddy; }
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QWidget* m_buddy;
  int m_lower = 0;
  int m_upper = 100;
};
