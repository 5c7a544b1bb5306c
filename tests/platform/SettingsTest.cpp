/*
 * Checks how settings text is parsed, how values are read with defaults and ranges, and which
 * files are refused. Text enters through LoadText or LoadFile and is then read by section and key.
 * Since values may be pass phrases, many cases also check that an error names the key, line or
 * file without repeating the value.
 */
#include "platform/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/TempFolder.h"

TEST(Settings, ReadsSectionsAndKeys) {
  platform::CSettings s;
  std::string error;
  ASSERT_TRUE(s.LoadText("[crypto]\nlane_passphrase = secret words\n[lanes]\nport=0\n", &error)) << error;
  EXPECT_EQ(s.Get("crypto", "lane_passphrase").value(), "secret words");
  // The stored 0 is returned as it is, since 0 lies in the allowed range; the default of 9100 is
  // used only for the key that is missing.
  EXPECT_EQ(s.GetInt("lanes", "port", 9100, 0, 65535, &error).value(), 0);
  EXPECT_EQ(s.GetInt("lanes", "missing", 9100, 0, 65535, &error).value(), 9100);
  EXPECT_FALSE(s.Get("crypto", "absent"));
}

TEST(Settings, ErrorsNameTheKeyButNeverTheValue) {
  platform::CSettings s;
  std::string error;
  // Loading succeeds although neither value is usable: numbers and ranges are checked only when
  // GetInt reads them, here "hunter2" as no number and 70000 as above 65535.
  ASSERT_TRUE(s.LoadText("[lanes]\nport=hunter2\nbig=70000\n", &error));
  EXPECT_FALSE(s.GetInt("lanes", "port", 9100, 0, 65535, &error));
  EXPECT_EQ(error, "invalid setting [lanes] port: not a whole number");
  EXPECT_EQ(error.find("hunter2"), std::string::npos);
  EXPECT_FALSE(s.GetInt("lanes", "big", 9100, 0, 65535, &error));
  EXPECT_EQ(error, "invalid setting [lanes] big: must be from 0 to 65535");
  EXPECT_FALSE(s.GetRequired("crypto", "lane_passphrase", &error));
  EXPECT_EQ(error, "missing required setting [crypto] lane_passphrase");
}

TEST(Settings, SyntaxErrorNamesTheLineAndMissingFileIsEmpty) {
  testsupport::CTempFolder dir;
  platform::CSettings s;
  std::string error;
  // The file does not exist yet. That counts as empty settings, so the load succeeds.
  EXPECT_TRUE(s.LoadFile(dir.File("tessgate.ini"), &error));
  dir.Write("tessgate.ini", "[a]\nok=1\nthis line has no equals\n");
  EXPECT_FALSE(s.LoadFile(dir.File("tessgate.ini"), &error));
  // Lines are counted from 1 with the section header included, and the file is named without its
  // folder.
  EXPECT_EQ(error, "tessgate.ini: syntax error on line 3");
}

// The settings file holds the pass phrases: one that group or others can read is refused,
// naming the file and the command that mends it; the owner's own modes are taken.
TEST(Settings, AFileOthersCanReadIsRefusedWithTheChmodThatMendsIt) {
  testsupport::CTempFolder dir;
  const std::string file = dir.File("tessgate.ini");
  dir.Write("tessgate.ini", "[crypto]\nlane_passphrase = secret words\n");
  // Each mode lets someone besides the owner read: 0644 both group and others, 0640 and 0660 the
  // group, 0604 others.
  for (const mode_t mode : {0644, 0640, 0604, 0660}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    // A new object for each mode, so that the check for an absent key cannot be affected by an
    // earlier round.
    platform::CSettings s;
    std::string error;
    EXPECT_FALSE(s.LoadFile(file, &error)) << std::oct << mode;
    EXPECT_NE(error.find("The settings file " + file + " can be read by other users"), std::string::npos) << error;
    EXPECT_NE(error.find("chmod 600 " + file), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    EXPECT_FALSE(s.Get("crypto", "lane_passphrase")) << "nothing taken from it";
  }
  // 0400 is accepted too, as loading needs no write permission.
  for (const mode_t mode : {0600, 0400}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    platform::CSettings s;
    std::string error;
    EXPECT_TRUE(s.LoadFile(file, &error)) << std::oct << mode << error;
    EXPECT_EQ(s.Get("crypto", "lane_passphrase").value_or(""), "secret words");
  }
}

TEST(Settings, AnythingThatWouldChangeAValueRefusesTheFileNamingLineAndKey) {
  struct Case {
    // A std::string and not a C string, because one row holds a NUL byte in the middle and would
    // otherwise end there.
    std::string text, error, why;
  } cases[] = {
      {"[crypto]\nportal_passphrase=x\n  hunter2\n",
       "line 3 is indented, so it would continue the value of [crypto] portal_passphrase; a value must be on one line",
       "an indented line after a key"},
      {"[crypto]\nlane_passphrase=x\n\tzebra\n",
       "line 3 is indented, so it would continue the value of [crypto] lane_passphrase; a value must be on one line",
       "a tab-indented line"},
      {"[crypto]\nlane_passphrase = s3cr3t ;zebra\n",
       "line 2: the value of [crypto] lane_passphrase holds a ';' after a blank, which would cut it there; put a "
       "comment on a line of its own",
       "an inline comment marker"},
      {"[crypto]\nlane_passphrase=hunter2\nlane_passphrase=s3cr3t\n", "line 3 sets [crypto] lane_passphrase again",
       "a key given twice"},
      {std::string("[crypto]\nlane_passphrase=hunter2") + '\0' + "s3cr3t\n", "line 2 holds a NUL byte", "a NUL byte"},
  };
  for (const Case& c : cases) {
    platform::CSettings s;
    std::string error;
    EXPECT_FALSE(s.LoadText(c.text, &error)) << c.why;
    EXPECT_EQ(error, c.error) << c.why;
    // Searches each error for the made-up values used in the rows, including the parts after an
    // indent, a semicolon or a NUL.
    for (const char* value : {"hunter2", "zebra", "s3cr3t"}) EXPECT_EQ(error.find(value), std::string::npos) << c.why;
  }
}

TEST(Settings, BlanksAroundTheEqualsAndAtTheLineEndAreSyntax) {
  platform::CSettings s;
  std::string error;
  // Mixes a UTF-8 byte order mark, CRLF and LF line ends and a tab after a value. The indented
  // port line is accepted because it follows a section header, so there is no value it could
  // continue.
  ASSERT_TRUE(
      s.LoadText("\xEF\xBB\xBF; starter\r\n[crypto]\r\n  ; an indented comment\r\nlane_passphrase =  two words;x \t\r\n"
                 "portal_passphrase=p\n\n[lanes]\n  port = 0\n",
                 &error))
      << error;
  // Blanks around the value are dropped, but the one between the words stays. The semicolon has no
  // blank before it, so it belongs to the value.
  EXPECT_EQ(s.Get("crypto", "lane_passphrase").value(), "two words;x");
  EXPECT_EQ(s.Get("crypto", "portal_passphrase").value(), "p");
  EXPECT_EQ(s.Get("lanes", "port").value(), "0");
}
