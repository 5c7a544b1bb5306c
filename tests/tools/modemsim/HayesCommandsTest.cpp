// Reading of command lines and the form of result words, without a pty.
#include "tools/modemsim/HayesCommands.h"

#include <gtest/gtest.h>

using namespace modemsim;

namespace {

// Feeds command lines to RunCommandLine and result codes to FormatResult, with a plain
// CModemConfig as the only state. RunCommandLine changes the config it is given and returns an
// outcome that says what to do next and whether to answer at once. The tables use a new config for
// each row so that no setting leaks into the next, while the init string test keeps one config
// across its lines to read back what was stored.
TEST(HayesCommands, CommandLinesGiveTheirActionAndResult) {
  struct Case {
    const char* line;
    CCommandAction action;
    CResult result;
    // False for two different reasons: a dial gets its result later, and a line that is no command
    // gets none.
    bool answered;
    const char* why;
  } cases[] = {
      {"AT", CCommandAction::None, CResult::Ok, true, "bare attention"},
      {"at&fe0q0v1&c1&q6x4$f1&d2s7=23s12=4s25=8", CCommandAction::None, CResult::Ok, true, "lower case"},
      {"AT&FE0Q0V1&C1&Q6X4$F1&D2S7=23S12=4S25=8", CCommandAction::None, CResult::Ok, true, "the init string"},
      {"ATDT95551234", CCommandAction::Dial, CResult::Ok, false, "a dial answers later"},
      {"+++ATH0", CCommandAction::HangUp, CResult::Ok, true, "escape typed in command mode is not the command"},
      {"ATH", CCommandAction::HangUp, CResult::Ok, true, "H alone is H0"},
      {"ATO", CCommandAction::Online, CResult::Ok, true, "back on line"},
      {"ATE2", CCommandAction::None, CResult::Error, true, "E takes 0 or 1"},
      {"ATS300=1", CCommandAction::None, CResult::Error, true, "no register 300"},
      {"ATS7=256", CCommandAction::None, CResult::Error, true, "a register holds a byte"},
      {"ATK", CCommandAction::None, CResult::Error, true, "unknown command"},
      {"AT&", CCommandAction::None, CResult::Error, true, "& needs a letter"},
      {"ATE0 DT 123", CCommandAction::Dial, CResult::Ok, false, "blanks are skipped"},
      {"hello", CCommandAction::None, CResult::Ok, false, "not a command"},
  };
  for (const auto& c : cases) {
    CModemConfig config;
    CCommandOutcome outcome = RunCommandLine(config, c.line);
    EXPECT_EQ(outcome.action, c.action) << c.why;
    EXPECT_EQ(outcome.answered, c.answered) << c.why;
    // In unanswered rows the result column is only a filler and is not compared.
    if (c.answered) {
      EXPECT_EQ(outcome.result, c.result) << c.why;
    }
  }
}

TEST(HayesCommands, InitStringSetsWhatTheServerRelieson) {
  CModemConfig config;
  // These start with values the init string must change, so the checks below cannot pass on
  // leftovers.
  config.verbose = false;
  config.echo = true;
  config.registers[12] = 99;
  RunCommandLine(config, "AT&FE0Q0V1&C1&Q6X4$F1&D2S7=23S12=4S25=8");
  EXPECT_FALSE(config.echo);
  EXPECT_FALSE(config.quiet);
  EXPECT_TRUE(config.verbose);
  EXPECT_EQ(config.carrierMode, 1);
  EXPECT_EQ(config.dtrMode, 2);
  EXPECT_EQ(config.resultLevel, 4);
  EXPECT_EQ(config.registers[7], 23);
  EXPECT_EQ(config.registers[12], 4);
  EXPECT_EQ(config.registers[25], 8);

  CCommandOutcome dial = RunCommandLine(config, "ATDT9,5551234");
  // The dial string is everything after D, with the tone letter and the comma kept.
  EXPECT_EQ(dial.dialString, "T9,5551234");
  CCommandOutcome shown = RunCommandLine(config, "ATS12?");
  // A register is shown with three digits, so 4 comes back as 004.
  EXPECT_EQ(shown.information, "\r\n004\r\n");
}

TEST(HayesCommands, ResultsFollowVerboseQuietAndResultLevel) {
  struct Case {
    bool verbose, quiet;
    int level;
    CResult result;
    // With verbose off the result is a number and a bare CR, but LINE IN USE still goes out as
    // words. Level 0 drops the speed after CONNECT, and quiet leaves nothing to send.
    const char* expected;
  } cases[] = {
      {true, false, 4, CResult::Ok, "\r\nOK\r\n"},
      {true, false, 4, CResult::Connect, "\r\nCONNECT 19200\r\n"},
      {true, false, 0, CResult::Connect, "\r\nCONNECT\r\n"},
      {false, false, 4, CResult::Ok, "0\r"},
      {false, false, 4, CResult::NoCarrier, "3\r"},
      {false, false, 4, CResult::Busy, "7\r"},
      {false, false, 4, CResult::LineInUse, "\r\nLINE IN USE\r\n"},
      {true, true, 4, CResult::Ok, ""},
  };
  for (const auto& c : cases) {
    CModemConfig config;
    config.verbose = c.verbose;
    config.quiet = c.quiet;
    config.resultLevel = c.level;
    EXPECT_EQ(FormatResult(config, c.result, "19200"), c.expected) << ResultWord(c.result);
  }
}

}  // namespace
