// CSetupParamsDlg: "Setup Brimtoll Parameters", the merchant parameters shown read-only, with
// "Load New Parameters" (a download from the parameter portal on a worker thread behind the wait
// dialog) and "Lane Setup". The parameters change in no other way. The view restarts the
// interfaces when the dialog closes with OK or after any download attempt.
#pragma once

#include <QDialog>
#include <functional>
#include <map>
#include <string>

class QLineEdit;
class QCheckBox;
class QRadioButton;
class QButtonGroup;
class QHBoxLayout;
class CSpinButton;

class CSetupParamsDlg : public QDialog {
  Q_OBJECT
public:
  // One download from the portal: true when the new set was checked and stored; otherwise the
  // reason in *errorText.
  using ParameterDownload = std::function<bool(std::string* errorText)>;
  static void SetParameterDownload(ParameterDownload download);

  explicit CSetupParamsDlg(QWidget* parent = nullptr);

  // Fills every field from a fresh copy of the parameter set.
  void LoadFromStore();
  void OnLoadNewParameters();
  void OnLaneSetup();
  bool DownloadAttempted() const { return m_downloadAttempted; }

  // The shown value of the field bound to a control id (edits: text; check boxes "1"/"0"); the
  // checked radio button's index in its group for 1030 (transport) and 1033 (currency).
  QString FieldText(int controlId) const;
  // The up-down control 1018 (the COM port's) or 1023 (the connect time-out's).
  const CSpinButton* Spin(int controlId) const;

private:
  void LoadNewParameters();
  QLineEdit* AddEdit(int controlId);
  QCheckBox* AddCheck(int controlId, const QString& label);
  // The number field `editId`, as wide as `digits` digits, with its up-down control beside it.
  QHBoxLayout* NumberWithSpin(int editId, int spinId, int digits, int lower, int upper);

  std::map<int, QLineEdit*> m_edits;
  std::map<int, QCheckBox*> m_checks;
  std::map<int, CSpinButton*> m_spins;
  QButtonGroup* m_transport = nullptr;
  QButtonGroup* m_currency = nullptr;
  bool m_downloadAttempted = false;
};

// True when the parameter's value is exactly "Y".
bool IsParameterYes(const class CParamMap& map, unsigned number);
// Runs the function on a new thread and waits for its end while the window thread's events keep
// moving. False when no thread could be started.
bool RunThreadAndWait(const std::function<void()>& body);
// The currency radio button (0 to 5) that parameter 6 selects.
int CurrencyChoice(int parameterValue);
