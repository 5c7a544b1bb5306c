/*
 * Checks how the lane file's text becomes a map from lane id to description, and how that map is
 * saved, loaded and cleared on disk. The parsing cases work on strings alone, while the others
 * point the working folder at a temporary one, because the load and save functions take no path.
 */
#include "app/LaneFile.h"

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace {

struct ParseCase {
  const char* why;
  std::string text;
  CMapStringToString expected;
};

// An empty line stops the reading, but a line without FS is only passed over. Only the first FS
// separates, so "1", FS, "a", FS, "b" keeps the second FS in the description.
TEST(LaneFile, ReadingRules) {
  const std::string fs(1, FS);
  const ParseCase cases[] = {
      {"empty file", "", {}},
      {"one lane", "12" + fs + "Front till\r\n", {{"12", "Front till"}}},
      {"an empty line ends the file", "1" + fs + "a\r\n\r\n2" + fs + "b\r\n", {{"1", "a"}}},
      {"a line without FS is skipped", "12\r\n3" + fs + "c\r\n", {{"3", "c"}}},
      {"an empty description", "12" + fs + "\r\n", {{"12", ""}}},
      {"the last line of an id wins", "1" + fs + "old\r\n1" + fs + "new\r\n", {{"1", "new"}}},
      {"further FS belong to the description", "1" + fs + "a" + fs + "b\r\n", {{"1", "a" + fs + "b"}}},
      {"LF alone and no final line end", "1" + fs + "a\n2" + fs + "b", {{"1", "a"}, {"2", "b"}}},
      {"ids are compared exactly", "a" + fs + "x\r\nA" + fs + "y\r\n", {{"a", "x"}, {"A", "y"}}},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(ParseLanesFile(c.text), c.expected) << c.why;
}

TEST(LaneFile, SavedFileReadsBackAndClearLeavesItEmpty) {
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope scope(dir.Path());
  CMapStringToString lanes{{"1", "Front"}, {"22", ""}, {"333", "Back office"}};
  std::string error;
  ASSERT_TRUE(SaveLanesFile(lanes, &error)) << error;
  EXPECT_EQ(dir.Read(kLanesFileName), FormatLanesFile(lanes));
  CMapStringToString read;
  ASSERT_TRUE(LoadLanesFile(read));
  EXPECT_EQ(read, lanes);
  ASSERT_TRUE(ClearLanesFile(&error));
  EXPECT_EQ(dir.Read(kLanesFileName), "");
}

TEST(LaneFile, MissingFileIsNoDescriptionsAndAFailedSaveIsReported) {
  testsupport::CTempFolder dir;
  {
    testsupport::CWorkFolderScope scope(dir.Path());
    // Starts with an entry to prove that loading clears the map even when there is no file.
    CMapStringToString read{{"stale", "x"}};
    EXPECT_TRUE(LoadLanesFile(read));
    EXPECT_TRUE(read.empty());
  }
  // A working folder that is not there: the save fails and says so.
  testsupport::CWorkFolderScope scope(dir.File("missing-folder"));
  std::string error;
  EXPECT_FALSE(SaveLanesFile({{"1", "a"}}, &error));
  EXPECT_NE(error.find(kLanesFileName), std::string::npos);
}

}  // namespace
