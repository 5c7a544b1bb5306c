/*
 * Lists the lanes and lets the user change one description at a time. The ids come from the
 * parameter store and the descriptions from the lane file; the list only mirrors them, so
 * OnEditLane saves to the file and then has FillLaneList rebuild the rows. CLaneEditDlg checks the
 * input before it closes with OK, and SaveLaneDescription relies on that, as it writes the text
 * without checks of its own. Texts pass between Qt and the file as Latin-1, one byte per
 * character.
 */
#include "app/LaneSetupDlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/DialogLook.h"
#include "app/LaneFile.h"
#include "app/QuitControl.h"
#include "core/TextHelpers.h"
#include "params/ParamSettings.h"
#include "params/ParamStore.h"
#include "platform/MessageBox.h"

namespace {
std::string LaneIdsParameter() { return g_ParamStore.GetParamSettings().GetParamMap().GetParamValue(PARAM_LANE_IDS); }
QString Latin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}
// A character outside Latin-1 is lost in this conversion, so IsLatin1 has to look at the QString
// and not at the result.
std::string FromLatin1(const QString& text) { return text.toLatin1().toStdString(); }
// A QChar is one UTF-16 unit. A character beyond 16 bits, such as an emoji, arrives as two
// surrogates, both above 0xFF, and is refused as well.
bool IsLatin1(const QString& text) {
  for (QChar c : text)
    if (c.unicode() > 0xFF) return false;
  return true;
}
constexpr int kLaneEditWidthUnits = 186;
constexpr int kLaneEditHeightUnits = 89;
}  // namespace

CLaneSetupDlg::CLaneSetupDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Lane Setup");
  m_list = new QTreeWidget(this);
  m_list->setObjectName("laneList");
  m_list->setColumnCount(2);
  m_list->setHeaderLabels({"VORN Lane ID", "Description"});
  m_list->headerItem()->setTextAlignment(0, Qt::AlignRight);
  m_list->setColumnWidth(0, 150);
  m_list->setColumnWidth(1, 200);
  m_list->setRootIsDecorated(false);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setAllColumnsShowFocus(true);
  // Grid lines drawn over the style's own painting, so the selected row keeps the style's
  // highlight and text colours.
  m_list->setItemDelegate(new CGridLineDelegate(m_list));

  auto* add = new QPushButton("Add", this);
  auto* remove = new QPushButton("Delete", this);
  add->setEnabled(false);
  remove->setEnabled(false);
  auto* edit = new QPushButton("Edit", this);
  edit->setObjectName("editButton");
  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  auto* cancel = new QPushButton("Cancel", this);
  connect(edit, &QPushButton::clicked, this, &CLaneSetupDlg::OnEditLane);
  // OK and Cancel differ only in the dialog's result: each edit is saved as soon as it is made, so
  // Cancel does not take it back.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* note = new QLabel("Add and Delete Functionality Now Handled Via VORN Website.", this);
  auto* side = new QVBoxLayout;
  side->addWidget(add);
  side->addWidget(remove);
  side->addWidget(edit);
  side->addStretch();
  side->addWidget(ok);
  side->addWidget(cancel);
  auto* top = new QHBoxLayout;
  top->addWidget(m_list, 1);
  top->addLayout(side);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(note);
  resize(560, 260);
  // Runs last because it needs the finished list. Its message boxes can therefore appear before
  // the dialog itself is shown.
  FillLaneList();
}

void CLaneSetupDlg::FillLaneList() {
  CTokenMap tokens;
  SplitToMap('$', LaneIdsParameter(), tokens);
  if (tokens.empty()) {
    platform::ShowMessageBox("No LaneId(s) stored.", platform::MB_OK, 0);
    return;
  }
  // All tokens are checked before the list is cleared, so one bad id, say nine characters long,
  // leaves the earlier rows in place instead of a half-filled list.
  for (const auto& [number, token] : tokens) {
    if (token.empty() || token.size() > kMaxLaneIdLength) {
      platform::ShowMessageBox("Lane Id(s) are not formatted correctly -  they should be 1-8 in length.",
                               platform::MB_OK, 0);
      return;
    }
  }
  // Holds back repainting while the rows are rebuilt. A return added between here and the matching
  // call below would leave the list frozen.
  m_list->setUpdatesEnabled(false);
  m_list->clear();
  CMapStringToString lanes;
  // The result is not needed here: after a read error the map is empty, and the lanes are still
  // listed by their ids.
  LoadLanesFile(lanes);
  for (const auto& [number, token] : tokens) {
    auto* item = new QTreeWidgetItem(m_list);
    item->setText(0, Latin1(token));
    item->setTextAlignment(0, Qt::AlignRight | Qt::AlignVCenter);
    item->setText(1, Latin1(LookupOrEmpty(lanes, token)));
    item->setData(0, Qt::UserRole, number);
  }
  m_list->setUpdatesEnabled(true);
}

void CLaneSetupDlg::OnEditLane() {
  QTreeWidgetItem* item = m_list->currentItem();
  // The current item is the one with the focus and need not be selected, so both are checked.
  if (!item || !item->isSelected()) {
    platform::ShowMessageBox("Select the item you wish to Edit.", platform::MB_OK, 0);
    return;
  }
  // The edit dialog works on copies of the two texts; the row itself is not touched until the list
  // is refilled.
  CLaneEditDlg edit(item->text(0), item->text(1));
  if (CQuitControl::ExecDialog(edit) != QDialog::Accepted) return;
  SaveLaneDescription(FromLatin1(item->text(0)), FromLatin1(edit.Description()));
  // Refilling deletes the old rows, item among them, so this must come after the last use of item.
  // It also runs when the save failed, so that the list shows what the file holds and not what was
  // typed.
  FillLaneList();
}

bool CLaneSetupDlg::SaveLaneDescription(const std::string& laneId, const std::string& description) {
  CMapStringToString lanes;
  if (!LoadLanesFile(lanes)) {
    // Writing now would replace the whole file with the part that could be read.
    platform::ShowMessageBox(
        std::string("The lane file ") + kLanesFileName + " could not be read, so the description was not saved.",
        platform::MB_OK | platform::MB_ICONEXCLAMATION, 0);
    return false;
  }
  // Adds the lane or replaces its description. The rest of the loaded map goes back unchanged,
  // including lanes that parameter 21 no longer names. An empty description keeps its lane's line
  // in the file.
  lanes[laneId] = description;
  std::string error;
  if (!SaveLanesFile(lanes, &error)) {
    platform::ShowMessageBox(error + "\r\nThe description was not saved.",
                             platform::MB_OK | platform::MB_ICONEXCLAMATION, 0);
    return false;
  }
  return true;
}

// Builds the form around the given id and description. The id is shown in a disabled field and so
// comes back from LaneId as it was passed in.
CLaneEditDlg::CLaneEditDlg(const QString& laneId, const QString& description, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Lane Edit Dialog");
  m_laneId = new QLineEdit(laneId, this);
  m_laneId->setObjectName("laneId");
  m_laneId->setEnabled(false);
  m_laneId->setAlignment(Qt::AlignRight);
  // A validator restricts what is typed; it does not change or refuse the text the field was
  // created with.
  m_laneId->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), m_laneId));
  FitLineEditTo(m_laneId, static_cast<int>(kMaxLaneIdLength));
  m_description = new QLineEdit(description, this);
  m_description->setObjectName("description");
  // Wide enough for a whole description of average letters.
  m_description->setMinimumWidth(
      LineEditWidthFor(m_description, static_cast<int>(kMaxLaneDescriptionLength), QLatin1Char('n')));
  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  auto* cancel = new QPushButton("Cancel", this);
  connect(ok, &QPushButton::clicked, this, &CLaneEditDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* idRow = new QHBoxLayout;
  idRow->addWidget(m_laneId);
  idRow->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("VORN Lane ID", this));
  layout->addLayout(idRow);
  layout->addWidget(new QLabel("Description", this));
  layout->addWidget(m_description);
  layout->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  ShowDisabledTextReadably(this);
  // The dialog's own size (186 x 89 dialog units), or more when the fields need it.
  const QSize drawn = DialogUnitsToPixels(font(), kLaneEditWidthUnits, kLaneEditHeightUnits);
  // sizeHint covers the fields only once the layout is complete, so this comes last. expandedTo
  // takes the larger value in each direction: 326 by 178 against a hint of 400 by 150 gives 400 by
  // 178.
  resize(drawn.expandedTo(sizeHint()));
}

QString CLaneEditDlg::LaneId() const { return m_laneId->text(); }
QString CLaneEditDlg::Description() const { return m_description->text(); }

// The checks run in order and the first that fails shows its box and returns, so the user sees one
// complaint at a time and keeps the typed text. The call to QDialog::accept at the end is the one
// way to an OK result.
void CLaneEditDlg::accept() {
  const std::string description = FromLatin1(m_description->text());
  const std::string laneId = FromLatin1(m_laneId->text());
  // Fifty characters pass and 51 are refused. The field sets no limit of its own, so a longer text
  // can be typed and is stopped here.
  if (description.size() > kMaxLaneDescriptionLength) {
    platform::ShowMessageBox("Description is too long (50 chars max).", platform::MB_OK, 0);
    return;
  }
  if (laneId.empty() || laneId.size() > kMaxLaneIdLength) {
    platform::ShowMessageBox("VORN Lane IDs must be 1-8 digits.", platform::MB_OK, 0);
    return;
  }
  // One line of the lane file per lane: a line break would start a line of its own.
  if (description.find_first_of("\r\n") != std::string::npos) {
    platform::ShowMessageBox("The description must be on one line.", platform::MB_OK, 0);
    return;
  }
  // The lane file holds one byte per character (Latin-1): anything else would be stored as '?'.
  if (!IsLatin1(m_description->text())) {
    platform::ShowMessageBox(kNotLatin1Text, platform::MB_OK, 0);
    return;
  }
  QDialog::accept();
}
