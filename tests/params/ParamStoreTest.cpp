/*
 * Runs CParamStore against a real file in a temporary work folder: first start, good and damaged
 * texts, the length limit, failed reads and writes, and what reaches the log. The return value,
 * the set in memory and the file are checked separately, because they can differ: a load that
 * fails still leaves the defaults in memory, and a load that succeeds may leave a damaged file as
 * it was. A store keeps its last error, so tests of a restart use a new CParamStore on the same
 * folder.
 */
#include "params/ParamStore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/Logger.h"
#include "platform/Files.h"
#include "tests/params/ParamTestSupport.h"
#include "tests/support/TempFolder.h"

using paramtest::Defaults;
using paramtest::WithValues;

namespace {
// A relative name: the platform calls resolve it in the work folder set by the fixture, whereas
// stat and std::filesystem are given the full path from dir.File.
const std::string kStoreFile = "MerchantParams.dat";

// A complete set whose storage text has exactly `length` characters (79 to 535): the default
// values lengthened, longest-allowed first in LANE IDS, then in the other text parameters.
CParamSettings SetOfLength(size_t length) {
  // The subtraction is unsigned, so a length below 79 would wrap to a huge number. For 500 the
  // extra is 421: LANE IDS takes 299, the two URLs 49 each and the dial prefix the last 24. For
  // 501 one more character goes to parameter 4.
  size_t extra = length - Defaults().ToDelimited().size();
  const struct {
    unsigned number;
    size_t maxLength;
    char fill;
  } room[] = {{21, 300, '1'}, {7, 50, 'u'}, {8, 50, 'v'}, {16, 24, '9'}, {4, 24, 'D'}, {10, 12, 'p'}};
  std::vector<std::pair<unsigned, std::string>> values;
  const CParamMap defaults = Defaults().GetParamMap();
  for (const auto& r : room) {
    const size_t current = defaults.GetParamValue(r.number).size();
    const size_t add = std::min(extra, r.maxLength - current);
    // The whole value is rebuilt from the fill character, default included, so the text grows by
    // exactly `add`. With nothing left to add, the length stays as it was.
    values.push_back({r.number, std::string(current + add, r.fill)});
    extra -= add;
  }
  // Something left over means a length above 535, which these six parameters cannot reach: they
  // have room for 456 characters beyond the default 79.
  EXPECT_EQ(extra, 0u);
  return WithValues(values);
}
}  // namespace

class ParamStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    paramtest::InstallDefaults();
    // LoggedText walks through this folder, and directory_iterator throws if it does not exist.
    ASSERT_TRUE(platform::CreateFolder("CORVANE_LOGS"));
    store.SetLogWriter(&logger);
  }

  // Everything the store logged so far (stops the logger).
  std::string LoggedText() {
    // The logger is stopped before its files are read, so a test calls this after its last action
    // that logs. The files are joined in directory order, which is unspecified.
    logger.Stop();
    std::string text;
    for (const auto& file : std::filesystem::directory_iterator(dir.File("CORVANE_LOGS")))
      text += dir.Read("CORVANE_LOGS/" + file.path().filename().string());
    return text;
  }

  // Members are built in this order and destroyed in reverse. The store therefore goes before the
  // logger it was given, and the folder scope ends before the folder object.
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope scope{dir.Path()};
  CLogWriter logger;
  CParamStore store;
};

// Reading does not load anything by itself: the set has no parameters, not even defaults, and no
// file appears.
TEST_F(ParamStoreTest, ReadBeforeTheLoadIsAnEmptySet) {
  const CParamSettings set = store.GetParamSettings();
  EXPECT_EQ(set.GetParamMap().GetCount(), 0u);
  EXPECT_EQ(set.GetVersion(), "3");
  for (unsigned n = 0; n <= 21; ++n) EXPECT_EQ(set.GetParamMap().GetParamValue(n), "");
  EXPECT_FALSE(platform::FileExists(kStoreFile));
}

TEST_F(ParamStoreTest, FirstStartStoresTheDefaultsPrivatelyAndLogsTheDump) {
  ASSERT_TRUE(store.LoadParamSettings());
  EXPECT_EQ(dir.Read(kStoreFile), Defaults().ToDelimited());
  EXPECT_EQ(dir.Read(kStoreFile).size(), 79u);
  struct stat info {};
  ASSERT_EQ(::stat(dir.File(kStoreFile).c_str(), &info), 0);
  // The mask strips the file type bits. The storage text holds the password unmasked, so the file
  // must be readable and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(store.GetParamSettings().ToDelimited(), Defaults().ToDelimited());
  EXPECT_EQ(store.GetStoreError().code, 0);
  // The dump ends its lines with "\n"; in the log they end with "\r\n".
  EXPECT_NE(LoggedText().find("Param Settings:\r\nVer=3\r\nNo.0 NUMPARMS.NS1.1.2.21\r\n"), std::string::npos);
}

TEST_F(ParamStoreTest, LoadPaths) {
  const std::string stored = WithValues({{1, "ABCDEFGHIJK"}, {21, "1$2"}}).ToDelimited();
  std::string tenCharMerchant = stored;
  // The merchant id starts at offset 5, after "3;" and "21;". Ten characters instead of 11 make it
  // invalid.
  tenCharMerchant.replace(2 + 3, 11, "ABCDEFGHIJ");
  // The file is overwritten with defaults when its version is not "3" or it is empty. A version-3
  // text with refused, missing or extra fields is left alone, so the file and the set in memory
  // differ until the next store. The load returns true in all these rows, even where defaults were
  // taken.
  const struct {
    std::string text;
    std::string loaded;     // the storage text of the set after the load
    std::string fileAfter;  // the file after the load
    const char* why;
  } cases[] = {
      {stored, stored, stored, "a good version-3 text is taken as it is"},
      {"2;21;ABCDEFGHIJK;", Defaults().ToDelimited(), Defaults().ToDelimited(), "version 2: defaults stored over it"},
      {"", Defaults().ToDelimited(), Defaults().ToDelimited(), "empty file: defaults stored"},
      {tenCharMerchant, WithValues({{21, "1$2"}}).ToDelimited(), tenCharMerchant,
       "a rejected value takes its default; the file stays"},
      {"3;21;ABCDEFGHIJK", WithValues({{1, "ABCDEFGHIJK"}}).ToDelimited(), "3;21;ABCDEFGHIJK",
       "a truncated text keeps what it has"},
      {stored + "extra;fields;", stored, stored + "extra;fields;", "extra fields are ignored"},
  };
  for (const auto& c : cases) {
    dir.Write(kStoreFile, c.text);
    CParamStore fresh;
    fresh.SetLogWriter(&logger);
    EXPECT_TRUE(fresh.LoadParamSettings()) << c.why;
    EXPECT_EQ(fresh.GetParamSettings().ToDelimited(), c.loaded) << c.why;
    EXPECT_EQ(fresh.GetParamSettings().GetParamMap().GetCount(), 22u) << c.why;
    EXPECT_EQ(dir.Read(kStoreFile), c.fileAfter) << c.why;
  }
}

TEST_F(ParamStoreTest, StoredTextOfFiveHundredLoadsButLongerIsUnreadableAndKept) {
  const std::string text500 = SetOfLength(500).ToDelimited();
  // Guards the helper: a text of another length would miss the limit this test is about.
  ASSERT_EQ(text500.size(), 500u);
  dir.Write(kStoreFile, text500);
  ASSERT_TRUE(store.LoadParamSettings());
  EXPECT_EQ(store.GetParamSettings().ToDelimited(), text500);

  const std::string text501 = SetOfLength(501).ToDelimited();
  dir.Write(kStoreFile, text501);
  CParamStore fresh;
  fresh.SetLogWriter(&logger);
  // One character over the limit counts as a failed read, not as a bad version, so the defaults
  // are used in memory and the file keeps its content.
  EXPECT_FALSE(fresh.LoadParamSettings());
  EXPECT_EQ(fresh.GetParamSettings().ToDelimited(), Defaults().ToDelimited());
  EXPECT_EQ(fresh.GetStoreError().code, PARAMSTORE_READ_FAILED);
  EXPECT_EQ(fresh.GetStoreError().text, "Param Settings cannot be read: the stored text is longer than 500 characters");
  EXPECT_EQ(dir.Read(kStoreFile), text501);
}

// A missing file leads to defaults being written, but something that exists and cannot be read
// must stay untouched.
TEST_F(ParamStoreTest, UnreadableFileKeepsDefaultsInMemoryAndWritesNothing) {
  ASSERT_TRUE(platform::CreateFolder(kStoreFile));  // a folder in the file's place cannot be read
  EXPECT_FALSE(store.LoadParamSettings());
  EXPECT_EQ(store.GetParamSettings().ToDelimited(), Defaults().ToDelimited());
  EXPECT_EQ(store.GetStoreError().code, PARAMSTORE_READ_FAILED);
  // The prefix alone is compared, as the text after it gives the cause of the failure.
  EXPECT_EQ(store.GetStoreError().text.rfind("Param Settings cannot be read: ", 0), 0u);
  EXPECT_TRUE(platform::IsDirectory(kStoreFile));
}

// The limit is checked before anything is written, so a refusal leaves both the file and the
// current set at the 500-character version. Since an old error outlives later successes,
// GetStoreError tells something about a call only when that call returned false.
TEST_F(ParamStoreTest, StoreOfFiveHundredSucceedsAndFiveHundredOneIsRefused) {
  ASSERT_TRUE(store.LoadParamSettings());
  const CParamSettings set500 = SetOfLength(500);
  ASSERT_TRUE(store.StoreParamSettings(set500));
  EXPECT_EQ(dir.Read(kStoreFile), set500.ToDelimited());

  EXPECT_FALSE(store.StoreParamSettings(SetOfLength(501)));
  EXPECT_EQ(store.GetParamSettings().ToDelimited(), set500.ToDelimited());
  EXPECT_EQ(dir.Read(kStoreFile), set500.ToDelimited());
  EXPECT_EQ(store.GetStoreError().code, PARAMSTORE_OVERFLOW);
  EXPECT_EQ(store.GetStoreError().text, "Param Settings would overflow");

  // A later success leaves the last error in place.
  ASSERT_TRUE(store.StoreParamSettings(WithValues({{21, "7"}})));
  EXPECT_EQ(store.GetParamSettings().GetParamMap().GetParamValue(21), "7");
  EXPECT_EQ(store.GetStoreError().code, PARAMSTORE_OVERFLOW);
}

TEST_F(ParamStoreTest, FailedWriteLeavesTheCurrentSetAndSaysWhy) {
  ASSERT_TRUE(store.LoadParamSettings());
  // The file has to go first, because a folder cannot be created under a name already in use.
  ASSERT_TRUE(std::filesystem::remove(dir.File(kStoreFile)));
  ASSERT_TRUE(platform::CreateFolder(kStoreFile));
  dir.Write(kStoreFile + "/keep", "x");  // a folder that is not empty cannot be renamed over
  EXPECT_FALSE(store.StoreParamSettings(WithValues({{21, "7"}})));
  // The new set becomes current after a successful write, so the failed store leaves parameter 21
  // at its default "0".
  EXPECT_EQ(store.GetParamSettings().GetParamMap().GetParamValue(21), "0");
  EXPECT_EQ(store.GetStoreError().code, PARAMSTORE_WRITE_FAILED);
  EXPECT_EQ(store.GetStoreError().text.rfind("Param Settings cannot be written: ", 0), 0u);
  EXPECT_FALSE(store.ClearParamSettings());

  CParamStore fresh;
  fresh.SetLogWriter(&logger);
  EXPECT_FALSE(fresh.LoadParamSettings()) << "unreadable: nothing is written over it";
}

// A missing work folder looks like a first start without a file, so the load gets as far as
// storing the defaults and fails there: the code is the write error, not the read error.
TEST_F(ParamStoreTest, DefaultsThatCannotBeStoredAreStillUsed) {
  platform::SetWorkFolder(dir.File("missing-folder"));
  EXPECT_FALSE(store.LoadParamSettings());
  EXPECT_EQ(store.GetParamSettings().ToDelimited(), Defaults().ToDelimited());
  EXPECT_EQ(store.GetStoreError().code, PARAMSTORE_WRITE_FAILED);
}

TEST_F(ParamStoreTest, MissingPhoneSettingFailsTheLoadAndWritesNothing) {
  // The settings are cleared for the whole process, but the phone number taken from them earlier
  // stays in place. The load fails for the missing setting and still leaves 22 parameters in
  // memory.
  platform::GetSettings().Clear();
  EXPECT_FALSE(store.LoadParamSettings());
  EXPECT_EQ(store.GetStoreError().code, PARAMSTORE_NO_DEFAULTS);
  EXPECT_EQ(store.GetStoreError().text, "missing required setting [params] default_phone_number");
  EXPECT_EQ(store.GetParamSettings().GetParamMap().GetCount(), 22u);
  EXPECT_FALSE(platform::FileExists(kStoreFile));
  // Puts the cleared settings back, since tests outside this fixture share them.
  paramtest::InstallDefaults();
}

// The password has eight characters and gives eight X's. The '%' sequences come from the stored
// file and must reach the log as plain text; used as a printf format, "%n" would write to memory.
TEST_F(ParamStoreTest, DumpIsLoggedWithThePasswordMaskedAndPercentSignsKept) {
  dir.Write(kStoreFile, WithValues({{10, "Pa55word"}, {21, "%d$%s$%n"}}).ToDelimited());
  ASSERT_TRUE(store.LoadParamSettings());
  const std::string log = LoggedText();
  EXPECT_NE(log.find("No.10 ORVO CLIENT/SERVER PASSWORD.AN2.0.12.XXXXXXXX\r\n"), std::string::npos);
  EXPECT_NE(log.find("No.21 LANE IDS.AN2.1.300.%d$%s$%n\r\n"), std::string::npos);
  EXPECT_EQ(log.find("Pa55word"), std::string::npos);
}

TEST_F(ParamStoreTest, StoredSetReadsBackInANewProcess) {
  const CParamSettings set = WithValues({{1, "ABCDEFGHIJK"}, {10, "pw"}, {14, "1"}, {21, "1$2$3"}});
  ASSERT_TRUE(store.LoadParamSettings());
  ASSERT_TRUE(store.StoreParamSettings(set));
  // Taken before the child starts, because the block below compares against it. In the threadsafe
  // style the child runs this test again from its beginning, fixture included, so the steps above
  // take place there too.
  const std::string expected = set.ToDelimited();
  // The child starts afresh (not a fork of this process, whose other threads may hold locks).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process reads the file alone: a store of its own, loaded from disk.
  EXPECT_EXIT(
      {
        CLogWriter childLogger;
        CParamStore child;
        child.SetLogWriter(&childLogger);
        const bool same = child.LoadParamSettings() && child.GetParamSettings().ToDelimited() == expected;
        childLogger.Stop();
        std::_Exit(same ? 0 : 1);  // the parent's threads do not exist here: skip exit-time checks
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ParamStoreTest, CrashBeforeTheRenameLeavesThePreviousSetReadable) {
  const CParamSettings previous = WithValues({{21, "1$2"}});
  ASSERT_TRUE(store.LoadParamSettings());
  ASSERT_TRUE(store.StoreParamSettings(previous));
  // What a crash between writing the temporary file and renaming it leaves behind: a partial
  // temporary file beside the store's file.
  const std::string partial = WithValues({{21, "9$9$9"}}).ToDelimited().substr(0, 30);
  // The load must open the exact file name and pass over this neighbour. The 30 characters reach
  // the first digit of parameter 3 and begin with version 3, so they would load without an error
  // if picked up by mistake; parameter 21 would then be "0" instead of "1$2".
  dir.Write(kStoreFile + ".a1B2c3", partial);

  CParamStore restarted;
  restarted.SetLogWriter(&logger);
  ASSERT_TRUE(restarted.LoadParamSettings());
  EXPECT_EQ(restarted.GetParamSettings().ToDelimited(), previous.ToDelimited());
  // And the next store still works beside the leftover.
  ASSERT_TRUE(restarted.StoreParamSettings(WithValues({{21, "4"}})));
  EXPECT_EQ(dir.Read(kStoreFile), WithValues({{21, "4"}}).ToDelimited());
}
