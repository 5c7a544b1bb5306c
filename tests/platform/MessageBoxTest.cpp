/*
 * Checks that ShowMessageBox can be answered and recorded by a scripted service, and which button
 * DefaultAnswer picks for a given style.
 */
#include "platform/MessageBox.h"

#include <gtest/gtest.h>

#include "tests/support/ScriptedMessageBox.h"

TEST(MessageBox, ScriptedServiceRecordsBoxesAndAnswers) {
  testsupport::CScriptedMessageBox boxes;
  boxes.Answer(platform::IDNO);
  EXPECT_EQ(platform::ShowMessageBox("Retry?", platform::MB_YESNO, 0), platform::IDNO);
  // Only IDNO was queued and the first box took it, so this one gets IDOK without a scripted
  // answer.
  EXPECT_EQ(platform::ShowMessageBox("Fatal", platform::MB_OK | platform::MB_ICONSTOP, 7), platform::IDOK);
  auto shown = boxes.Shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "Retry?");
  EXPECT_EQ(shown[1].helpId, 7u);
}

TEST(MessageBox, DefaultAnswerIsTheDefaultButton) {
  EXPECT_EQ(platform::DefaultAnswer(platform::MB_OK), platform::IDOK);
  EXPECT_EQ(platform::DefaultAnswer(platform::MB_YESNO), platform::IDYES);
  // MB_DEFBUTTON2 moves the default from Yes to No.
  EXPECT_EQ(platform::DefaultAnswer(platform::MB_YESNO | platform::MB_DEFBUTTON2), platform::IDNO);
  EXPECT_EQ(platform::DefaultAnswer(platform::MB_RETRYCANCEL), platform::IDRETRY);
}
