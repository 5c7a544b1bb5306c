// The Setup, Lane Setup, Lane Edit and About dialogs on the offscreen platform, with scripted
// message boxes.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTimer>
#include <tuple>

#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>

#include "app/AboutDlg.h"
#include "app/DialogLook.h"
#include "app/LaneFile.h"
#include "app/LaneSetupDlg.h"
#include "app/PleaseWaitDlg.h"
#include "app/QtServices.h"
#include "app/SetupParamsDlg.h"
#include "comms/transport/TransportEvents.h"
#include "params/ParamSettings.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "tests/app/QtTestSupport.h"
#include "tests/support/ScriptedMessageBox.h"
#include "tests/support/TempFolder.h"

namespace {

// Members are built in the order declared: the temporary folder must exist before the scope makes
// it the working folder, and the scope is undone before the folder goes. That is why a lane file
// written through dir under kLanesFileName is the one the dialogs read and save. The message boxes
// add up over a whole test, so a test that loops over cases compares counts instead of expecting
// one box.
class DialogsTest : public ::testing::Test {
protected:
  void SetUp() override { apptest::Qt(); }
  // The parameter store and the download function outlive the fixture. Without this reset a later
  // test would start from the parameters of the last one, and the stored download function would
  // keep references to local variables of a test that has ended.
  void TearDown() override {
    g_ParamStore.StoreParamSettings(CParamSettings());
    CSetupParamsDlg::SetParameterDownload(nullptr);
  }
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope scope{dir.Path()};
  testsupport::CScriptedMessageBox boxes;
};

// Keeps the order in which the boxes were shown, so back() of the result is the latest one.
std::vector<std::string> Texts(testsupport::CScriptedMessageBox& boxes) {
  std::vector<std::string> texts;
  for (const auto& box : boxes.Shown()) texts.push_back(box.text);
  return texts;
}

// Pairs column 0, the lane id, with column 1, the description, from top to bottom, so a comparison
// also checks the order of the rows.
std::vector<std::pair<std::string, std::string>> Rows(const QTreeWidget* list) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    rows.emplace_back(list->topLevelItem(i)->text(0).toStdString(), list->topLevelItem(i)->text(1).toStdString());
  return rows;
}

// The list is filled while the dialog is constructed, so the parameters go in first. With "1$2$"
// the final separator adds no row, and only lane 2 has a line in the file, giving {"1", ""} and
// {"2", "Back"}. With "1$$2" the empty id in the middle rejects the whole value: the list stays
// empty, even for lanes 1 and 2, and one box appears. "123456789" fails the same way for having
// nine digits.
TEST_F(DialogsTest, LaneListFollowsParameter21) {
  const std::string fs(1, FS);
  dir.Write(kLanesFileName, "2" + fs + "Back\r\n");
  struct Case {
    const char* lanes;
    std::vector<std::pair<std::string, std::string>> rows;
    const char* box;
  };
  const char* format = "Lane Id(s) are not formatted correctly -  they should be 1-8 in length.";
  const Case cases[] = {
      {"0", {{"0", ""}}, nullptr},
      {"1$2$", {{"1", ""}, {"2", "Back"}}, nullptr},
      {"1$$2", {}, format},
      {"123456789", {}, format},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(apptest::InstallParameters({{PARAM_LANE_IDS, c.lanes}}));
    // Boxes from earlier cases are still in the list, so each case is judged by how far the count
    // grows.
    const size_t before = boxes.Shown().size();
    CLaneSetupDlg dialog;
    EXPECT_EQ(Rows(dialog.List()), c.rows) << c.lanes;
    const auto texts = Texts(boxes);
    if (c.box) {
      ASSERT_EQ(texts.size(), before + 1) << c.lanes;
      EXPECT_EQ(texts.back(), c.box);
    } else {
      EXPECT_EQ(texts.size(), before) << c.lanes;
    }
  }
}

// Lane 9 has a line in the file but is not in the parameter. It must not show as a row, yet saving
// lane 2 has to carry it over, since the file is written from what was read plus the edited lane.
TEST_F(DialogsTest, EditingALaneAddsItsLineAndKeepsTheOthers) {
  const std::string fs(1, FS);
  dir.Write(kLanesFileName, "1" + fs + "Front\r\n9" + fs + "Gone lane\r\n");
  ASSERT_TRUE(apptest::InstallParameters({{PARAM_LANE_IDS, "1$2"}}));
  CLaneSetupDlg dialog;
  dialog.List()->setCurrentItem(dialog.List()->topLevelItem(1));
  // Must be set up before OnEditLane, which does not return until the edit dialog closes. The
  // timer inside fires on that dialog's own event loop, fills in the field and accepts.
  apptest::WhenModalOpens([](QWidget* modal) {
    modal->findChild<QLineEdit*>("description")->setText("Drive-through");
    static_cast<QDialog*>(modal)->accept();
  });
  dialog.OnEditLane();
  EXPECT_EQ(ParseLanesFile(dir.Read(kLanesFileName)),
            (CMapStringToString{{"1", "Front"}, {"2", "Drive-through"}, {"9", "Gone lane"}}));
  EXPECT_EQ(Rows(dialog.List()),
            (std::vector<std::pair<std::string, std::string>>{{"1", "Front"}, {"2", "Drive-through"}}));
}

TEST_F(DialogsTest, EditWithoutSelectionAsksForOne) {
  ASSERT_TRUE(apptest::InstallParameters({{PARAM_LANE_IDS, "1"}}));
  CLaneSetupDlg dialog;
  // Clearing the selection leaves the current item in place, so both are removed to be sure that
  // no row counts as chosen.
  dialog.List()->clearSelection();
  dialog.List()->setCurrentItem(nullptr);
  dialog.OnEditLane();
  EXPECT_EQ(Texts(boxes).back(), "Select the item you wish to Edit.");
}

// The cases sit on both sides of each limit: 50 characters pass and 51 do not, and ids of zero and
// nine digits are both outside 1-8. The euro sign and the Japanese text are short enough, so only
// the character set can refuse them.
TEST_F(DialogsTest, LaneEditRefusesWhatTheFileCannotHold) {
  struct Case {
    std::string id;
    std::string description;
    const char* box;  // nullptr: accepted
  };
  const Case cases[] = {
      {"12", std::string(50, 'd'), nullptr},
      {"12", std::string(51, 'd'), "Description is too long (50 chars max)."},
      {"", "x", "VORN Lane IDs must be 1-8 digits."},
      {"123456789", "x", "VORN Lane IDs must be 1-8 digits."},
      {"12", "Caf\u00e9 du Nord", nullptr},  // Latin-1 letters fit the file's bytes
      {"12", "Caisse \u20ac", kNotLatin1Text},
      {"12", "\u30ec\u30fc\u30f3", kNotLatin1Text},
  };
  for (const Case& c : cases) {
    CLaneEditDlg edit(QString::fromStdString(c.id), "");
    // setText cuts its text to the field's maximum length. Raising that maximum lets the
    // 51-character case reach the check in accept() instead of being shortened on the way.
    edit.findChild<QLineEdit*>("description")->setMaxLength(1000);
    edit.findChild<QLineEdit*>("description")->setText(QString::fromStdString(c.description));
    const size_t before = boxes.Shown().size();
    edit.accept();
    if (c.box) {
      // A dialog that was never finished also has the result Rejected, so this shows that accept()
      // returned without closing it. The box count below tells that the refusal was reported.
      EXPECT_EQ(edit.result(), QDialog::Rejected) << c.description.size();
      ASSERT_EQ(boxes.Shown().size(), before + 1);
      EXPECT_EQ(Texts(boxes).back(), c.box);
    } else {
      EXPECT_EQ(edit.result(), QDialog::Accepted);
      EXPECT_EQ(boxes.Shown().size(), before);
    }
  }
}

TEST_F(DialogsTest, ADescriptionTheLaneFileCannotHoldIsRefusedAndTheFileKept) {
  const std::string fs(1, FS);
  const std::string before = "1" + fs + "Front\r\n2" + fs + "Back\r\n";
  dir.Write(kLanesFileName, before);
  ASSERT_TRUE(apptest::InstallParameters({{PARAM_LANE_IDS, "1$2"}}));
  CLaneSetupDlg dialog;
  dialog.List()->setCurrentItem(dialog.List()->topLevelItem(1));
  bool stayedOpen = false;
  // accept() is expected to refuse the numero sign, which lies outside Latin-1, and leave the
  // dialog up. Visibility is noted between the two calls, because reject() then has to close the
  // dialog or OnEditLane would not return.
  apptest::WhenModalOpens([&stayedOpen](QWidget* modal) {
    modal->findChild<QLineEdit*>("description")->setText(QString::fromUtf8("Back \u2116 2"));
    static_cast<QDialog*>(modal)->accept();
    stayedOpen = modal->isVisible();
    static_cast<QDialog*>(modal)->reject();
  });
  dialog.OnEditLane();
  EXPECT_TRUE(stayedOpen);
  EXPECT_EQ(Texts(boxes).back(), kNotLatin1Text);
  EXPECT_EQ(dir.Read(kLanesFileName), before);
}

TEST_F(DialogsTest, TheSelectedLaneRowIsReadable) {
  // Text against its background at least as the style's own selection colours have it (white on
  // the style's blue); white on pale blue is about 1.5.
  constexpr double kReadable = 3.0;
  const std::string fs(1, FS);
  dir.Write(kLanesFileName, "1" + fs + "Front\r\n2" + fs + "Drive-through\r\n");
  ASSERT_TRUE(apptest::InstallParameters({{PARAM_LANE_IDS, "1$2$3"}}));
  CLaneSetupDlg dialog;
  // Shown before anything is measured, so that the rows and columns are laid out and have real
  // positions.
  dialog.show();
  QTreeWidgetItem* row = dialog.List()->topLevelItem(1);
  dialog.List()->setCurrentItem(row);
  ASSERT_TRUE(row->isSelected());
  // The viewport is grabbed, not the whole list, because visualItemRect gives viewport coordinates
  // and the picture has to share them.
  const QImage picture = dialog.List()->viewport()->grab().toImage();
  for (int column = 0; column < 2; ++column) {
    // The cell without its grid lines.
    const QRect cell = dialog.List()
                           ->visualItemRect(row)
                           .intersected(QRect(dialog.List()->header()->sectionViewportPosition(column), 0,
                                              dialog.List()->header()->sectionSize(column), picture.height()))
                           .adjusted(1, 1, -2, -2);
    EXPECT_GE(apptest::TextContrastIn(picture, cell), kReadable) << "column " << column;
  }
  // The rows that are not selected read as well.
  const QRect other = dialog.List()->visualItemRect(dialog.List()->topLevelItem(0)).adjusted(1, 1, -2, -2);
  EXPECT_GE(apptest::TextContrastIn(picture, other), kReadable);
}

TEST_F(DialogsTest, LaneEditHasItsDrawnSizeAndShowsAWholeDescription) {
  CLaneEditDlg edit("12345678", "");
  edit.show();
  // The size is given in dialog units and converted with the dialog's font, so the limits follow
  // the font in use. If the conversion gives 300 pixels, widths from 300 to 450 pass.
  const QSize drawn = DialogUnitsToPixels(edit.font(), 186, 89);
  EXPECT_GE(edit.width(), drawn.width());
  EXPECT_GE(edit.height(), drawn.height());
  EXPECT_LE(edit.width(), drawn.width() * 3 / 2) << "about its drawn size";
  // The caption holds the title beside the icon and the caption buttons.
  const int title = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(edit.windowTitle());
  EXPECT_GE(edit.width(), title + 150);
  auto* description = edit.findChild<QLineEdit*>("description");
  const QString fifty = "Drive-through lane by the north door, second till.";
  // Guards the sample itself: it must be exactly as long as the longest description accepted, or
  // the width check below would prove less.
  ASSERT_EQ(fifty.size(), 50);
  EXPECT_GE(apptest::TextRoom(description), QFontMetrics(description->font()).horizontalAdvance(fifty));
  auto* laneId = edit.findChild<QLineEdit*>("laneId");
  EXPECT_GE(apptest::TextRoom(laneId), QFontMetrics(laneId->font()).horizontalAdvance("12345678"));
  const QImage idPicture = laneId->grab().toImage();
  EXPECT_GE(apptest::TextContrastIn(idPicture, idPicture.rect().adjusted(3, 3, -4, -4)), 4.5) << "the shown id reads";
}

TEST_F(DialogsTest, SetupFieldsShowTheirWholeValuesAndTheDialogFitsA1024By768Screen) {
  // 254 and 40 are the upper ends of the ranges checked further down, so these two fields are
  // measured with values of full length.
  ASSERT_TRUE(apptest::InstallParameters({{PARAM_AUTHORIZATION_PHONE_NUMBER, "18005551234"},
                                          {PARAM_MODEM_COM_PORT, "254"},
                                          {PARAM_IP_CONNECT_TIMEOUT, "40"},
                                          {PARAM_NUMBER_OF_LANES, "50"}}));
  CSetupParamsDlg setup;
  setup.show();
  for (int id : {1013, 1016, 1022, 1041, 1000}) {
    auto* edit = setup.findChild<QLineEdit*>(QString("edit%1").arg(id));
    ASSERT_NE(edit, nullptr) << id;
    EXPECT_GE(apptest::TextRoom(edit), QFontMetrics(edit->font()).horizontalAdvance(edit->text()))
        << id << " shows \"" << edit->text().toStdString() << "\" in " << edit->width() << " px";
  }
  // The fields are disabled (the dialog only shows), yet their text reads against the field.
  for (int id : {1010, 1013}) {
    auto* edit = setup.findChild<QLineEdit*>(QString("edit%1").arg(id));
    const QImage picture = edit->grab().toImage();
    EXPECT_GE(apptest::TextContrastIn(picture, picture.rect().adjusted(3, 3, -4, -4)), 4.5) << id;
  }
  // The one- and two-digit fields are about as wide as their values.
  for (int id : {1022, 1041}) {
    auto* edit = setup.findChild<QLineEdit*>(QString("edit%1").arg(id));
    // The upper limit is the width of five digits, which leaves some slack around values such as
    // "40".
    EXPECT_LE(apptest::TextRoom(edit), QFontMetrics(edit->font()).horizontalAdvance("00000")) << id;
  }
  // The up-down controls beside the COM port and the connect time-out, with their ranges.
  const std::tuple<int, int, int, int> spins[] = {{1018, 1016, 1, 254}, {1023, 1022, 3, 40}};
  for (const auto& [spin, buddy, lower, upper] : spins) {
    const CSpinButton* control = setup.Spin(spin);
    ASSERT_NE(control, nullptr) << spin;
    EXPECT_EQ(control->Buddy(), setup.findChild<QLineEdit*>(QString("edit%1").arg(buddy)));
    EXPECT_EQ(control->Lower(), lower);
    EXPECT_EQ(control->Upper(), upper);
    EXPECT_TRUE(control->isVisible());
    EXPECT_FALSE(control->isEnabled());
  }
  // With a caption and a task bar the dialog still fits a 1024 x 768 screen.
  EXPECT_LE(setup.width(), 1024);
  EXPECT_LE(setup.height(), 768 - 80);
}

TEST_F(DialogsTest, TheWaitDialogOfADownloadIsTheSetupDialogsChild) {
  platform::CEvent release(true);
  // Holds the download open until the timer below has seen the wait window. The wait is limited,
  // so if the window never appears the download still ends and the expectations fail.
  CSetupParamsDlg::SetParameterDownload([&release](std::string* error) {
    release.Wait(20000);
    *error = "Unable to Connect to VORN Server";
    return false;
  });
  // Declines the offer to try again, so the download runs once.
  boxes.Answer(platform::IDNO);
  CQtMessagePump pump;  // the window's events keep moving while the download runs
  CSetupParamsDlg setup;
  setup.show();
  QString shown;
  bool child = false;
  bool setupDisabled = false;
  bool waitEnabled = false;
  QTimer watch;
  watch.setInterval(1);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (CPleaseWaitDlg* wait : setup.findChildren<CPleaseWaitDlg*>()) {
      if (!wait->isVisible()) continue;
      // findChildren also finds deeper descendants, so the direct parent is compared. isWindow()
      // tells a separate window from a widget embedded in the dialog.
      child = wait->parentWidget() == &setup && wait->isWindow();
      shown = wait->Message();
      setupDisabled = !setup.isEnabled();
      waitEnabled = wait->isEnabled();
      watch.stop();
      // Released only after the states are noted: once the download ends, the setup dialog is
      // enabled again and there is nothing left to observe.
      release.Set();
    }
  });
  watch.start();
  setup.OnLoadNewParameters();
  EXPECT_TRUE(child);
  EXPECT_EQ(shown, "Attempting to Retrieve Parameters from VORN...");
  EXPECT_TRUE(setupDisabled);
  EXPECT_TRUE(waitEnabled) << "its text is drawn as enabled text";
  EXPECT_TRUE(setup.isEnabled()) << "given back after the download";
  EXPECT_EQ(Texts(boxes).back(), "Parameter Load Failed - Unable to Connect to VORN Server\r\n\r\n  Try Again?");
}

TEST_F(DialogsTest, AnEditAfterAFailedReadDoesNotOverwriteTheLaneFile) {
  // A folder where the lane file should be: it cannot be read, and must not be replaced.
  ASSERT_TRUE(platform::CreateFolder(kLanesFileName));
  ASSERT_TRUE(apptest::InstallParameters({{PARAM_LANE_IDS, "1"}}));
  CLaneSetupDlg dialog;
  // Saving one lane rewrites the file with the other lanes' lines kept, so a read that failed has
  // to stop the save.
  EXPECT_FALSE(dialog.SaveLaneDescription("1", "x"));
  EXPECT_NE(Texts(boxes).back().find("could not be read"), std::string::npos);
  EXPECT_TRUE(platform::IsDirectory(kLanesFileName));
}

TEST_F(DialogsTest, SetupShowsTheParametersReadOnly) {
  ASSERT_TRUE(apptest::InstallParameters({{PARAM_MERCHANT_ID, "70010000001"},
                                          {PARAM_MERCHANT_CURRENCY, "2"},
                                          {PARAM_TRANSPORT_METHOD, "2"},
                                          {PARAM_USE_CLIENT_SERVER_PASSWORD, "Y"},
                                          {PARAM_CLIENT_SERVER_PASSWORD, "secret"},
                                          {PARAM_GO_TO_SYSTEM_TRAY, "Y"}}));
  CSetupParamsDlg setup;
  EXPECT_EQ(setup.FieldText(1010), "70010000001");
  EXPECT_EQ(setup.FieldText(1033), "5") << "parameter 6 = 2 selects the sixth button";
  EXPECT_EQ(setup.FieldText(1030), "2");
  EXPECT_EQ(setup.FieldText(1002), "1");
  EXPECT_EQ(setup.FieldText(1038), "1");
  // The masked field holds a placeholder, never the password itself.
  EXPECT_NE(setup.FieldText(1003), "secret");
  EXPECT_FALSE(setup.FieldText(1003).isEmpty());
  EXPECT_FALSE(setup.findChild<QLineEdit*>("edit1010")->isEnabled());
  // Neither the COM port nor the connect time-out is in the installed list, so these values come
  // from the defaults.
  EXPECT_EQ(setup.FieldText(1016), "1");
  EXPECT_EQ(setup.FieldText(1022), "3");

  // InstallParameters starts from the defaults again, so the "Y" from the first set is gone while
  // a password is still stored.
  ASSERT_TRUE(apptest::InstallParameters({{PARAM_CLIENT_SERVER_PASSWORD, "secret"}}));
  setup.LoadFromStore();
  EXPECT_EQ(setup.FieldText(1002), "0");
  EXPECT_EQ(setup.FieldText(1003), "") << "no password shown while parameter 9 is N";
}

TEST(SetupCurrency, ChoiceFollowsTheHostCurrencyIndex) {
  // Value 2 takes the last choice, so 3, 4 and 5 each move down by one. Values outside the list,
  // here 7 and -1, fall back to choice 0.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {3, 2}, {4, 3}, {5, 4}, {2, 5}, {7, 0}, {-1, 0}};
  for (const auto& [value, choice] : cases) EXPECT_EQ(CurrencyChoice(value), choice) << value;
}

TEST_F(DialogsTest, FailedDownloadOffersTryAgainAndASuccessReloadsAndEmptiesTheLaneFile) {
  const std::string fs(1, FS);
  dir.Write(kLanesFileName, "1" + fs + "Front\r\n");
  ASSERT_TRUE(apptest::InstallParameters({{PARAM_MERCHANT_ID, "70010000001"}}));
  int attempts = 0;
  CSetupParamsDlg::SetParameterDownload([&attempts](std::string* error) {
    if (++attempts == 1) {
      *error = "Unable to Connect to VORN Server";
      return false;
    }
    // Starts from the stored set and changes one value, so the other parameters survive the
    // download.
    CParamSettings set = g_ParamStore.GetParamSettings();
    CParamMap map = set.GetParamMap();
    map[PARAM_MERCHANT_ID].SetValue("80020000002");
    set.SetParamMap(map);
    return g_ParamStore.StoreParamSettings(set);
  });
  g_ValueLinkStopEvent.Set();  // the interfaces are stopped
  boxes.Answer(platform::IDYES);
  CSetupParamsDlg setup;
  setup.OnLoadNewParameters();
  EXPECT_TRUE(setup.DownloadAttempted());
  EXPECT_EQ(attempts, 2);
  const auto texts = Texts(boxes);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Parameter Load Failed - Unable to Connect to VORN Server\r\n\r\n  Try Again?");
  EXPECT_EQ(texts[1],
            "Parameters Successfully Loaded\r\nSome Changes may not take effect until you 'OK' the Setup Screen.");
  EXPECT_EQ(setup.FieldText(1010), "80020000002");
  EXPECT_EQ(dir.Read(kLanesFileName), "");
  EXPECT_TRUE(g_ValueLinkStopEvent.IsSet()) << "set again after the download";
  // The event is global and TearDown does not touch it, so it is put back here for the tests that
  // follow.
  g_ValueLinkStopEvent.Reset();
}

TEST_F(DialogsTest, AboutBoxShowsTheVersion) {
  CAboutDlg about;
  EXPECT_EQ(about.VersionText(), "VL 5.04");
  EXPECT_EQ(about.windowTitle(), "About");
}

}  // namespace
