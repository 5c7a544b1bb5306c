/*
 * Shows the stored parameters in disabled fields and can replace them through a download function
 * set from outside. The constructor builds the controls, files the edits, checks and spins by
 * numeric id, and fills them from g_ParamStore. A load runs the download on a worker thread behind
 * a wait dialog, repeats it after a failure as long as the user answers Yes, and on success
 * refreshes the fields and clears the lanes file. Setting g_ValueLinkStopEvent ends the download's
 * waits, so it has to be clear when a download starts.
 */
#include "app/SetupParamsDlg.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <cstdlib>

#include "app/DialogLook.h"
#include "app/LaneFile.h"
#include "app/LaneSetupDlg.h"
#include "app/PleaseWaitDlg.h"
#include "app/QuitControl.h"
#include "comms/transport/TransportEvents.h"
#include "params/ParamMap.h"
#include "params/ParamSettings.h"
#include "params/ParamStore.h"
#include "platform/Event.h"
#include "platform/MessageBox.h"
#include "platform/MessagePump.h"
#include "platform/Thread.h"

namespace {

// One function shared by all dialogs, made at first use and empty until SetParameterDownload fills
// it. An empty one makes a load fail with a message instead of being called.
CSetupParamsDlg::ParameterDownload& Download() {
  static CSetupParamsDlg::ParameterDownload download;
  return download;
}

QString Latin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// What the masked password field shows: never the password itself.
constexpr char kPasswordPlaceholder[] = "********";

// The longest values the number fields show (the parameters' maximum lengths).
constexpr int kComPortDigits = 3;
constexpr int kPhoneDigits = 11;
constexpr int kTimeoutDigits = 2;
constexpr int kLaneDigits = 2;

}  // namespace

// The match is exact: "y", "1" and an empty value all count as no.
bool IsParameterYes(const CParamMap& map, unsigned number) { return map.GetParamValue(number) == "Y"; }

// Turns the stored currency number into the index of a radio button, so the cases must keep step
// with the currencies array in the constructor. The two orders differ: stored 3 gives button 2
// (Australia), stored 2 gives button 5 (FDMS Gift), and an unlisted number gives button 0 (US).
int CurrencyChoice(int value) {
  switch (value) {
    case 1:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    case 5:
      return 4;
    case 2:
      return 5;
    default:
      return 0;
  }
}

// Runs body on a new thread while the calling thread keeps handling events. False means the thread
// did not start and body never ran; true means body has returned, even if quitting cut it short,
// so body must report its own success.
bool RunThreadAndWait(const std::function<void()>& body) {
  platform::CEvent done(true);
  platform::CThread thread;
  if (!thread.Start([&] {
        body();
        done.Set();
      }))
    return false;
  if (platform::PumpWait({&done}) < 0) {
    // The program is quitting: end the download's waits, and let it finish before anything it
    // uses goes away.
    g_ValueLinkStopEvent.Set();
  }
  // Needed on both paths, since the thread uses done and body by reference. Join handles no
  // events, so after a quit body must not wait for the window thread or neither would go on.
  thread.Join();
  return true;
}

void CSetupParamsDlg::SetParameterDownload(ParameterDownload download) { Download() = std::move(download); }

// The edit starts disabled because the dialog displays values and does not take them. The dialog
// owns the widget and the map only points to it, so each id should be added once: a second call
// would replace the entry and leave the first widget unreachable by id.
QLineEdit* CSetupParamsDlg::AddEdit(int controlId) {
  auto* edit = new QLineEdit(this);
  edit->setObjectName(QString("edit%1").arg(controlId));
  edit->setEnabled(false);
  m_edits[controlId] = edit;
  return edit;
}

// The edit must already exist and have its final font: an unknown id would put a null pointer into
// m_edits, and the width is measured from the font. The returned row has no parent until the
// caller adds it to a layout.
QHBoxLayout* CSetupParamsDlg::NumberWithSpin(int editId, int spinId, int digits, int lower, int upper) {
  QLineEdit* edit = m_edits[editId];
  FitLineEditTo(edit, digits);
  auto* spin = new CSpinButton(edit, this);
  spin->setObjectName(QString("spin%1").arg(spinId));
  spin->SetRange(lower, upper);
  spin->setEnabled(false);
  m_spins[spinId] = spin;
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  row->addWidget(edit);
  row->addWidget(spin);
  row->addStretch();
  return row;
}

QCheckBox* CSetupParamsDlg::AddCheck(int controlId, const QString& label) {
  auto* check = new QCheckBox(label, this);
  check->setObjectName(QString("check%1").arg(controlId));
  check->setEnabled(false);
  m_checks[controlId] = check;
  return check;
}

// Builds in a fixed order: edits, fonts, measured widths, layouts, and the values last.
CSetupParamsDlg::CSetupParamsDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Setup Brimtoll Parameters");
  QFont numberFont("MS Sans Serif");
  numberFont.setPixelSize(18);

  // The number fields of the dial and IP groups, made first: their widths are measured in the
  // number font, which they get before their groups are laid out.
  for (int id : {1016, 1017, 1013, 1022}) AddEdit(id);

  auto* merchant = new QGroupBox("Merchant Information", this);
  auto* merchantForm = new QFormLayout(merchant);
  merchantForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  merchantForm->addRow("Datawire ID (DID)", AddEdit(1001));
  merchantForm->addRow("Merchant ID (MID)", AddEdit(1010));
  merchantForm->addRow("Alternate Merchant ID (ALTMID)", AddEdit(1005));
  merchantForm->addRow("Primary Service Discovery URL", AddEdit(1008));
  merchantForm->addRow("Secondary Service Discovery URL", AddEdit(1011));
  merchantForm->addRow("Terminal ID", AddEdit(1000));

  auto* advanced = new QGroupBox("Advanced Settings", this);
  auto* advancedLayout = new QVBoxLayout(advanced);
  advancedLayout->addWidget(AddCheck(1002, "Use Client / Server Password"));
  QLineEdit* password = AddEdit(1003);
  password->setEchoMode(QLineEdit::Password);
  advancedLayout->addWidget(password);
  advancedLayout->addWidget(AddCheck(1040, "Do Not Connect to Host on Startup"));
  advancedLayout->addWidget(AddCheck(1042, "Verify SSL Certificate"));
  advancedLayout->addWidget(AddCheck(1038, "Go To System Tray when Minimized."));

  auto* currency = new QGroupBox("Local Currency Selection", this);
  auto* currencyLayout = new QVBoxLayout(currency);
  m_currency = new QButtonGroup(this);
  // The position in this array becomes the button's id, which CurrencyChoice returns and FieldText
  // reports.
  const char* currencies[] = {"ValueLink US",   "ValueLink Canada", "ValueLink Australia", "ValueLink British Pounds",
                              "ValueLink Euro", "FDMS Gift (US)"};
  for (int i = 0; i < 6; ++i) {
    auto* button = new QRadioButton(currencies[i], currency);
    button->setEnabled(false);
    m_currency->addButton(button, i);
    currencyLayout->addWidget(button);
  }

  auto* transport = new QGroupBox("Transport ", this);
  auto* transportLayout = new QVBoxLayout(transport);
  m_transport = new QButtonGroup(this);
  // Here the position is the stored transport method itself: 0, 1 or 2, with no translation.
  const char* transports[] = {"IP Only", "IP with DIAL Backup", "DIAL Only"};
  for (int i = 0; i < 3; ++i) {
    auto* button = new QRadioButton(transports[i], transport);
    button->setEnabled(false);
    m_transport->addButton(button, i);
    transportLayout->addWidget(button);
  }

  // Each id listed must have been added above, since indexing the map with a missing one would
  // yield a null pointer.
  for (int id : {1000, 1017, 1013, 1016, 1022}) m_edits[id]->setFont(numberFont);

  auto* dial = new QGroupBox("Dial Backup Information", this);
  auto* dialForm = new QFormLayout(dial);
  dialForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  dialForm->addRow("Comm Port", NumberWithSpin(1016, 1018, kComPortDigits, 1, 254));
  dialForm->addRow("Dial Prefix ", m_edits[1017]);
  QLineEdit* phone = m_edits[1013];
  // The validator restricts typing only. Text set by LoadFromStore is shown as stored, even if it
  // is not all digits.
  phone->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), phone));
  phone->setMinimumWidth(LineEditWidthFor(phone, kPhoneDigits));
  dialForm->addRow("ValueLink Authorization Phone Number", phone);

  auto* ip = new QGroupBox("IP Connection  Information", this);
  auto* ipLayout = new QHBoxLayout(ip);
  ipLayout->addWidget(new QLabel("Connect Timeout to ValueLink", ip));
  ipLayout->addLayout(NumberWithSpin(1022, 1023, kTimeoutDigits, 3, 40));
  ipLayout->addWidget(new QLabel("Seconds.", ip));
  ipLayout->addStretch();

  QLineEdit* lanes = AddEdit(1041);
  lanes->setAlignment(Qt::AlignRight);
  lanes->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), lanes));
  FitLineEditTo(lanes, kLaneDigits);
  auto* lanesRow = new QHBoxLayout;
  lanesRow->addWidget(new QLabel("Max Lanes", this));
  lanesRow->addWidget(lanes);
  lanesRow->addStretch();

  auto* laneSetup = new QPushButton("Lane Setup", this);
  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  auto* load = new QPushButton("Load New Parameters", this);
  laneSetup->setObjectName("laneSetupButton");
  load->setObjectName("loadButton");
  connect(laneSetup, &QPushButton::clicked, this, &CSetupParamsDlg::OnLaneSetup);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(load, &QPushButton::clicked, this, &CSetupParamsDlg::OnLoadNewParameters);

  auto* grid = new QGridLayout;
  grid->addWidget(merchant, 0, 0, 1, 2);
  grid->addWidget(advanced, 1, 0);
  grid->addWidget(currency, 1, 1);
  grid->addWidget(transport, 2, 0);
  grid->addWidget(dial, 2, 1);
  grid->addWidget(ip, 3, 0);
  grid->addLayout(lanesRow, 3, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(laneSetup);
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(load);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(buttons);

  ShowDisabledTextReadably(this);
  // Comes after all the controls are made, because LoadFromStore uses them without checking for
  // null.
  LoadFromStore();
}

// Overwrites all the shown values, so it serves both the first fill and the refresh after a
// download.
void CSetupParamsDlg::LoadFromStore() {
  // A local copy, so the fields all come from the same state of the parameters.
  const CParamMap map = g_ParamStore.GetParamSettings().GetParamMap();
  auto text = [&](int control, unsigned number) { m_edits[control]->setText(Latin1(map.GetParamValue(number))); };
  text(1001, PARAM_DATAWIRE_ID);
  text(1010, PARAM_MERCHANT_ID);
  text(1005, PARAM_ALTERNATE_MERCHANT_ID);
  text(1008, PARAM_PRIMARY_URL);
  text(1011, PARAM_SECONDARY_URL);
  text(1000, PARAM_TERMINAL_ID);
  // An empty or non-numeric value reads as 0 and so selects the US button.
  m_currency->button(CurrencyChoice(std::atoi(map.GetParamValue(PARAM_MERCHANT_CURRENCY).c_str())))->setChecked(true);
  const bool usePassword = IsParameterYes(map, PARAM_USE_CLIENT_SERVER_PASSWORD);
  m_checks[1002]->setChecked(usePassword);
  // The placeholder appears only when a password is both in use and stored. Its fixed eight
  // characters do not give away the real length.
  const bool hasPassword = usePassword && !map.GetParamValue(PARAM_CLIENT_SERVER_PASSWORD).empty();
  m_edits[1003]->setText(hasPassword ? kPasswordPlaceholder : "");
  m_checks[1042]->setChecked(IsParameterYes(map, PARAM_VERIFY_SSL_CERTIFICATE));
  m_checks[1038]->setChecked(IsParameterYes(map, PARAM_GO_TO_SYSTEM_TRAY));
  m_checks[1040]->setChecked(IsParameterYes(map, PARAM_DO_NOT_CONNECT_ON_STARTUP));
  const int method = std::atoi(map.GetParamValue(PARAM_TRANSPORT_METHOD).c_str());
  // Only 1 and 2 are taken as they are. A stored "2" selects DIAL Only, while "7" or an empty
  // value falls back to IP Only, so button() is never asked for an id that does not exist.
  m_transport->button(method == 1 || method == 2 ? method : 0)->setChecked(true);
  text(1016, PARAM_MODEM_COM_PORT);
  text(1017, PARAM_DIAL_PREFIX);
  text(1013, PARAM_AUTHORIZATION_PHONE_NUMBER);
  text(1022, PARAM_IP_CONNECT_TIMEOUT);
  text(1041, PARAM_NUMBER_OF_LANES);
}

// Gives a control's state as text. Ids 1030 and 1033 stand for the two radio groups and give the
// checked button's index, a check box gives "1" or "0", and an unknown id gives an empty string.
// For 1003 the result is the placeholder, not the password.
QString CSetupParamsDlg::FieldText(int controlId) const {
  if (controlId == 1030) return QString::number(m_transport->checkedId());
  if (controlId == 1033) return QString::number(m_currency->checkedId());
  if (auto edit = m_edits.find(controlId); edit != m_edits.end()) return edit->second->text();
  if (auto check = m_checks.find(controlId); check != m_checks.end()) return check->second->isChecked() ? "1" : "0";
  return {};
}

const CSpinButton* CSetupParamsDlg::Spin(int controlId) const {
  auto spin = m_spins.find(controlId);
  return spin == m_spins.end() ? nullptr : spin->second;
}

void CSetupParamsDlg::OnLaneSetup() {
  CLaneSetupDlg lanes;
  // The result is ignored. After a quit request the dialog is not shown at all.
  CQuitControl::ExecDialog(lanes);
}

void CSetupParamsDlg::OnLoadNewParameters() {
  if (IsQuitRequested()) return;
  // Records the attempt, not its outcome, so it stays true when the download fails or the user
  // gives up.
  m_downloadAttempted = true;
  // A stop event that is already set would end the download's waits at once. It is cleared for the
  // load and set again afterwards, so whoever relies on the stopped state finds it unchanged. If
  // it was clear, it is left as the load leaves it, which is set when quitting interrupted the
  // download.
  if (g_ValueLinkStopEvent.IsSet()) {
    g_ValueLinkStopEvent.Reset();
    LoadNewParameters();
    g_ValueLinkStopEvent.Set();
  } else {
    LoadNewParameters();
  }
}

void CSetupParamsDlg::LoadNewParameters() {
  CPleaseWaitDlg wait(this);
  wait.Create(this);
  // Override cursors stack, so this needs exactly one restore. The loop is left only by break,
  // which leads to the restore below.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  for (;;) {
    wait.SetMessage("Attempting to Retrieve Parameters from VORN...");
    bool succeeded = false;
    std::string errorText;
    // Copied anew for each attempt, so a function set between two attempts is used by the next
    // one.
    const ParameterDownload download = Download();
    bool ran = false;
    {
      // Asked to end meanwhile: the download's waits end through its stop event.
      CQuitControl::CScope downloading([] { g_ValueLinkStopEvent.Set(); });
      // The worker writes succeeded and errorText without a lock. That works because they are read
      // only after RunThreadAndWait has joined the thread.
      ran = RunThreadAndWait([&] {
        if (download)
          succeeded = download(&errorText);
        else
          errorText = "No parameter portal is configured.";
      });
    }
    // Does not end the loop: succeeded is still false and errorText empty, so the Try Again
    // question follows.
    if (!ran) {
      platform::ShowMessageBox("The Thread could NOT be started.\r\nThis error is FATAL!", platform::MB_OK, 0);
    }
    // The fields are refreshed before any box opens, so the new values are already set behind it.
    // A failure to clear the lanes file is reported but does not undo the load, and the success
    // message still follows.
    if (succeeded) {
      LoadFromStore();
      std::string laneError;
      if (!ClearLanesFile(&laneError))
        platform::ShowMessageBox(laneError, platform::MB_OK | platform::MB_ICONEXCLAMATION, 0);
      platform::ShowMessageBox(
          "Parameters Successfully Loaded\r\nSome Changes may not take effect until you 'OK' the Setup Screen.",
          platform::MB_OK, 0);
      break;
    }
    const int answer = platform::ShowMessageBox("Parameter Load Failed - " + errorText + "\r\n\r\n  Try Again?",
                                                platform::MB_YESNO | platform::MB_ICONQUESTION, 0);
    // The request is checked even after a Yes, because it may have come while the box was open and
    // no new download may start then.
    if (answer != platform::IDYES || IsQuitRequested()) break;
  }
  QApplication::restoreOverrideCursor();
  wait.Close();
}
