// The Lane Setup dialog and the Lane Edit dialog. Lane Setup lists the lane ids of merchant
// parameter 21 with the descriptions the lane file holds for them; Edit opens Lane Edit for the
// selected lane and saves the new description to the lane file. Lanes are added and removed only
// by a parameter download, so Add and Delete stay disabled.
#pragma once

#include <QDialog>
#include <string>

class QTreeWidget;

// The box of a description with a character the lane file cannot hold.
inline constexpr char kNotLatin1Text[] = "The description can hold only Western European (Latin-1) characters.";
class QLineEdit;

class CLaneSetupDlg : public QDialog {
  Q_OBJECT
public:
  explicit CLaneSetupDlg(QWidget* parent = nullptr);

  // Refills the list from parameter 21 and the lane file; the list stays as it was when
  // parameter 21 holds no id or a malformed one (a box says which).
  void FillLaneList();
  void OnEditLane();
  // Saves one lane's description to the lane file (what Edit does once Lane Edit was answered
  // OK); a box reports a lane file that could not be read or written, and nothing is lost.
  bool SaveLaneDescription(const std::string& laneId, const std::string& description);
  QTreeWidget* List() const { return m_list; }

private:
  QTreeWidget* m_list = nullptr;
};

class CLaneEditDlg : public QDialog {
  Q_OBJECT
public:
  CLaneEditDlg(const QString& laneId, const QString& description, QWidget* parent = nullptr);
  QString LaneId() const;
  QString Description() const;

public slots:
  // Closes with OK once the id and the description are acceptable; otherwise a box says why and
  // the dialog stays open.
  void accept() override;

private:
  QLineEdit* m_laneId = nullptr;
  QLineEdit* m_description = nullptr;
};
