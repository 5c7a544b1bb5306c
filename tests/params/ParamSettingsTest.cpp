/*
 * Checks a parameter set in its two text forms: the storage text that ToDelimited writes and
 * FromDelimited reads, and the dump of FormatSettings for the log. The storage text is the version
 * followed by the values in number order, each ended by ';'. It carries no numbers or types, so a
 * value is recognised by its position and checked against the format of the default set. The
 * expected texts depend on the process-wide default phone number, which the last test changes and
 * puts back.
 */
#include "params/ParamSettings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "params/ParamDefaults.h"
#include "tests/params/ParamTestSupport.h"

using paramtest::Defaults;
using paramtest::kPhone;
using paramtest::WithValues;

class ParamSettingsTest : public ::testing::Test {
protected:
  // LoadParamDefaults can change the default phone number for the whole process, so it is set
  // again before each test here.
  void SetUp() override { paramtest::InstallDefaults(); }
};

// The version, then parameters 0 to 21. The two places with adjacent semicolons are the password
// (10) and the dial prefix (16), which are empty by default and still take up their positions.
const std::string kDefaultText =
    std::string("3;21;00000000000;00000000000;0000;0;N;0;0;0;N;;N;Y;N;0;1;;") + kPhone + ";3;1;00;0;";

// A new set is not filled with defaults; it has no parameters until a read fills it or a map is
// set.
TEST_F(ParamSettingsTest, NewSetIsEmptyWithVersionThree) {
  CParamSettings set;
  EXPECT_EQ(set.GetVersion(), "3");
  EXPECT_EQ(set.GetParamMap().GetCount(), 0u);
  EXPECT_EQ(set.ToDelimited(), "3;");
  EXPECT_EQ(set.FormatSettings(), "Param Settings:\nVer=3\n");
}

TEST_F(ParamSettingsTest, DefaultsHoldTheTwentyTwoParameters) {
  const CParamMap map = Defaults().GetParamMap();
  ASSERT_EQ(map.GetCount(), 22u);
  // The blank at the end of two URL names belongs to the name and also appears in the dump.
  // Parameter 0 holds 21 although the map has 22 entries, numbered 0 to 21.
  const struct {
    unsigned number;
    const char* name;
    const char* type;
    int min, max;
    std::string value;
  } rows[] = {
      {0, "NUMPARMS", "NS1", 1, 2, "21"},
      {1, "MERCHANT ID", "AN1", 11, 11, "00000000000"},
      {2, "ALTERNATE MERCHANT ID", "AN1", 11, 11, "00000000000"},
      {3, "TERMINAL ID", "NS1", 4, 4, "0000"},
      {4, "DATAWIRE ID", "AN1", 1, 24, "0"},
      {5, "AQUIRE DID", "YN1", 0, 0, "N"},
      {6, "MERCHANT CURRENCY", "NS1", 1, 2, "0"},
      {7, "PRIMARY URL ", "AN2", 1, 50, "0"},
      {8, "SECONDARY URL ", "AN2", 1, 50, "0"},
      {9, "USE ORVO CLIENT/SERVER PASSWORD", "YN1", 0, 0, "N"},
      {10, "ORVO CLIENT/SERVER PASSWORD", "AN2", 0, 12, ""},
      {11, "DO NOT CONNECT TO HOST ON STARTUP", "YN1", 0, 0, "N"},
      {12, "VERIFY SSL CERTIFICATE", "YN1", 0, 0, "Y"},
      {13, "GO TO SYSTEM TRAY WHEN MINIMIZED", "YN1", 0, 0, "N"},
      {14, "TRANSPORT METHOD", "NS1", 1, 2, "0"},
      {15, "MODEM COM PORT", "NS1", 1, 3, "1"},
      {16, "DIAL PREFIX", "AN2", 0, 24, ""},
      {17, "AUTHORIZATION PHONE NUMBER", "NS1", 1, 11, kPhone},
      {18, "IP CONNECT TIMEOUT", "NS1", 1, 2, "3"},
      {19, "NUMBER OF LANES", "NS1", 1, 2, "1"},
      {20, "LANE SPECIAL", "AN1", 2, 6, "00"},
      {21, "LANE IDS", "AN2", 1, 300, "0"},
  };
  for (const auto& row : rows) {
    CParamEntry entry;
    ASSERT_TRUE(map.Lookup(row.number, entry)) << row.number;
    EXPECT_EQ(entry.GetName(), row.name) << row.number;
    EXPECT_EQ(entry.GetFormat(), CParamFormat(row.type, row.min, row.max)) << row.number;
    EXPECT_EQ(entry.GetValue(), row.value) << row.number;
    // Reading falls back on these values when a stored one is refused, so an invalid default would
    // end up in a loaded set.
    EXPECT_TRUE(entry.IsValidValue(entry.GetValue())) << row.number;
  }
}

// The 23 semicolons end the version and 22 values. With one character for the version and 55 for
// the values, 11 of them the phone number, that makes 79.
TEST_F(ParamSettingsTest, DefaultStorageTextIsSeventyNineCharactersAndReadsBack) {
  const CParamSettings defaults = Defaults();
  const std::string text = defaults.ToDelimited();
  EXPECT_EQ(text, kDefaultText);
  EXPECT_EQ(text.size(), 79u);
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 23);

  CParamSettings read;
  ASSERT_TRUE(read.FromDelimited(text));
  EXPECT_EQ(read.ToDelimited(), text);
  EXPECT_EQ(read.GetVersion(), "3");
}

TEST_F(ParamSettingsTest, StorageTextRoundTripKeepsEveryValue) {
  // Blank, '%', ',', '$' and the characters of a URL must come back unchanged, since ';' is the
  // one separator.
  const CParamSettings set = WithValues({{1, "ABCDEFGHIJK"},
                                         {3, "4321"},
                                         {7, "https://sd1.example.com/sd"},
                                         {9, "Y"},
                                         {10, "s3cr%t pw"},
                                         {16, "9,"},
                                         {17, "5551234"},
                                         {21, "1$2$3"}});
  CParamSettings read;
  ASSERT_TRUE(read.FromDelimited(set.ToDelimited()));
  // Runs over the whole range, so a shifted field would also show up in parameters left at their
  // defaults.
  for (unsigned n = 0; n <= 21; ++n)
    EXPECT_EQ(read.GetParamMap().GetParamValue(n), set.GetParamMap().GetParamValue(n)) << n;
}

TEST_F(ParamSettingsTest, ReadingStorageTexts) {
  const std::string good = kDefaultText;
  std::string badTerminal = good;
  // The semicolons in the search text make it match parameter 3 and not the zeros inside the
  // merchant ids. The new value is one digit too long, but the separators remain, so parameters 17
  // and 18 must still be found in their places.
  badTerminal.replace(badTerminal.find(";0000;"), 6, ";12345;");
  // The result tells whether the version was exactly "3", not whether the values were good: a
  // refused, empty or absent value keeps its default and the read still succeeds. The version is
  // the first field, so the 23rd is parameter 21 and anything after it is ignored.
  const struct {
    std::string text;
    bool ok;
    std::vector<std::pair<unsigned, std::string>> expect;  // values after the read
    const char* why;
  } cases[] = {
      {"", false, {{3, "0000"}, {17, kPhone}}, "empty text"},
      {"2;21;ABCDEFGHIJK;", false, {{1, "00000000000"}}, "version 2"},
      {"03;21;ABCDEFGHIJK;", false, {{1, "00000000000"}}, "version 03"},
      {"3 ;21;ABCDEFGHIJK;", false, {{1, "00000000000"}}, "3 and a blank"},
      {badTerminal, true, {{3, "0000"}, {17, kPhone}, {18, "3"}}, "a rejected value keeps its default"},
      {"3;21;ABCDEFGHIJK;", true, {{1, "ABCDEFGHIJK"}, {2, "00000000000"}, {21, "0"}}, "a few fields"},
      {"3;21;ABCDEFGHIJ;BBBBBBBBBBB;", true, {{1, "00000000000"}, {2, "BBBBBBBBBBB"}}, "ten-character merchant id"},
      {good + "x;y;", true, {{21, "0"}, {0, "21"}}, "fields after the 23rd are ignored"},
      {"3;;;;;;;;;;;;;;;;;;;;;;;", true, {{0, "21"}, {10, ""}, {16, ""}, {12, "Y"}}, "empty fields keep defaults"},
  };
  for (const auto& c : cases) {
    // Starts from a value that differs from the default, so a read that left old content standing
    // would be noticed: the row with a few fields expects "0" for parameter 21, not "9$9".
    CParamSettings set = WithValues({{21, "9$9"}});
    EXPECT_EQ(set.FromDelimited(c.text), c.ok) << c.why;
    EXPECT_EQ(set.GetParamMap().GetCount(), 22u) << c.why;
    for (const auto& [number, value] : c.expect) EXPECT_EQ(set.GetParamMap().GetParamValue(number), value) << c.why;
  }
}

// The longest values add up to 521 characters; the version and 23 semicolons bring this to 545.
// That is above the 500 CParamStore accepts, so a set of valid values can still be too long to
// store.
TEST_F(ParamSettingsTest, LongestValuesGiveFiveHundredFortyFiveCharacters) {
  const CParamSettings set = WithValues({{0, "99"},
                                         {1, std::string(11, 'A')},
                                         {2, std::string(11, 'B')},
                                         {4, std::string(24, 'D')},
                                         {6, "99"},
                                         {7, std::string(50, 'u')},
                                         {8, std::string(50, 'v')},
                                         {10, std::string(12, 'p')},
                                         {14, "99"},
                                         {15, "999"},
                                         {16, std::string(24, '9')},
                                         {17, "99999999999"},
                                         {18, "99"},
                                         {19, "99"},
                                         {20, "ZZZZZZ"},
                                         {21, std::string(300, '$')}});
  EXPECT_EQ(set.ToDelimited().size(), 545u);
}

TEST_F(ParamSettingsTest, DumpMasksThePasswordAndShowsEverythingElse) {
  // The second value looks like a format string and must appear literally, so it may be printed as
  // data but not used as a format.
  const std::string dump = WithValues({{10, "abcd"}, {21, "%d$%s"}}).FormatSettings();
  // With start position 0, rfind can match at the very beginning alone, which makes this a prefix
  // check.
  EXPECT_EQ(dump.rfind("Param Settings:\nVer=3\nNo.0 NUMPARMS.NS1.1.2.21\n", 0), 0u);
  EXPECT_NE(dump.find("\nNo.3 TERMINAL ID.NS1.4.4.0000\n"), std::string::npos);
  EXPECT_NE(dump.find("\nNo.7 PRIMARY URL .AN2.1.50.0\n"), std::string::npos);
  // One X stands for each character of the password, so its length stays visible.
  EXPECT_NE(dump.find("\nNo.10 ORVO CLIENT/SERVER PASSWORD.AN2.0.12.XXXX\n"), std::string::npos);
  EXPECT_NE(dump.find("\nNo.21 LANE IDS.AN2.1.300.%d$%s\n"), std::string::npos);
  EXPECT_EQ(dump.find("abcd"), std::string::npos);
  // The title, the version and 22 parameters, one line each.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 24);
}

// An empty value is reported as missing, like an absent one; the text about 1 to 11 digits is for
// values that are present but too long or hold another character.
TEST(ParamDefaults, PhoneNumberSettingMustBeOneToElevenDigits) {
  paramtest::InstallDefaults();
  const struct {
    const char* ini;
    bool ok;
    const char* error;
  } cases[] = {
      {"[params]\ndefault_phone_number=5551234\n", true, ""},
      {"[params]\ndefault_phone_number=1\n", true, ""},
      {"[other]\ndefault_phone_number=5551234\n", false, "missing required setting [params] default_phone_number"},
      {"[params]\ndefault_phone_number=\n", false, "missing required setting [params] default_phone_number"},
      {"[params]\ndefault_phone_number=180055501990\n", false,
       "invalid setting [params] default_phone_number: must be 1 to 11 digits"},
      {"[params]\ndefault_phone_number=1-800-555\n", false,
       "invalid setting [params] default_phone_number: must be 1 to 11 digits"},
  };
  for (const auto& c : cases) {
    platform::CSettings settings;
    std::string parseError;
    // Makes sure the ini text itself can be read, so that an error below comes from
    // LoadParamDefaults.
    ASSERT_TRUE(settings.LoadText(c.ini, &parseError)) << parseError;
    const std::string before = GetDefaultPhoneNumber();
    std::string error;
    EXPECT_EQ(LoadParamDefaults(settings, &error), c.ok) << c.ini;
    EXPECT_EQ(error, c.error) << c.ini;
    if (!c.ok) {
      EXPECT_EQ(GetDefaultPhoneNumber(), before) << "a bad value leaves the default as it was";
    }
  }
  // The second accepted row leaves "1" as the default phone number, and the refused rows after it
  // keep that. Without this call it would remain for later tests in the process.
  paramtest::InstallDefaults();
}
