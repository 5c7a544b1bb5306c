/*
 * Feeds hand-built portal replies to ParseParamDownload and checks its return value, message,
 * error, answer and output map. A reply starts as a list of key and value pairs from GoodItems,
 * may be altered through Replace, Without or With, and becomes one FS-separated text in Body. The
 * local default set is the yardstick: type, length limits and value of a received item are judged
 * against it. The last test takes the yardstick from the process-wide g_ParamStore instead, which
 * has to be loaded first.
 */
#include "params/ParamDownload.h"

#include <gtest/gtest.h>

#include <map>

#include "core/Logger.h"
#include "core/TextHelpers.h"
#include "params/ParamStore.h"
#include "tests/params/ParamTestSupport.h"
#include "tests/support/TempFolder.h"

using paramtest::Defaults;

namespace {
using Items = std::vector<std::pair<std::string, std::string>>;  // key, value, in reply order

// Builds the five '|'-separated fields of an item: a filler the parser skips, type code, minimum,
// maximum and value. The middle three come from the entry itself, so they match the local
// definition; parameter 3 with "1234" gives "ignored|NS1|4|4|1234".
std::string Field(const CParamEntry& entry, const std::string& value) {
  const CParamFormat& f = entry.GetFormat();
  return "ignored|" + f.GetTypeCode() + "|" + std::to_string(f.GetMinLength()) + "|" +
         std::to_string(f.GetMaxLength()) + "|" + value;
}

// The 22 parameter items of a good reply: the defaults with a few real values, and the answer.
Items GoodItems() {
  // These values must satisfy the formats of their numbers, or the good reply would be refused:
  // number 1 needs exactly 11 characters and number 3 exactly four digits.
  const std::map<unsigned, std::string> values = {{1, "ABCDEFGHIJK"}, {3, "1234"},     {7, "sd1.example.com"},
                                                  {10, "lanepw"},     {17, "5551234"}, {21, "1$2"}};
  Items items;
  for (const auto& [n, entry] : Defaults().GetParamMap()) {
    const auto it = values.find(n);
    items.push_back({std::to_string(n), Field(entry, it == values.end() ? entry.GetValue() : it->second)});
  }
  // The answer is taken from the fifth field, hence the four fillers. A filled answer item is not
  // counted among the 22 parameters, while an empty one is.
  items.push_back({"500", "a|b|c|d|THEANSWER"});
  return items;
}

// Ends each item with FS; lastFs false drops the final one. The check for an empty body is needed
// because pop_back on an empty string is undefined.
std::string Body(const Items& items, bool lastFs = true) {
  std::string body;
  for (const auto& [key, value] : items) body += key + "=" + value + FS;
  if (!lastFs && !body.empty()) body.pop_back();
  return body;
}

// Works on its own copy, so one good list can serve many cases. A key that is not in the list
// changes nothing.
Items Replace(Items items, const std::string& key, const std::string& value) {
  for (auto& item : items)
    if (item.first == key) item.second = value;
  return items;
}

Items Without(Items items, const std::string& key) {
  std::erase_if(items, [&](const auto& item) { return item.first == key; });
  return items;
}

// Appends without looking for the key, so a key already in the list ends up there twice, with the
// new item later in the reply.
Items With(Items items, const std::string& key, const std::string& value) {
  items.push_back({key, value});
  return items;
}
}  // namespace

class ParamDownloadTest : public ::testing::Test {
protected:
  void SetUp() override { paramtest::InstallDefaults(); }
};

TEST_F(ParamDownloadTest, GoodReplyGivesTwentyTwoEntriesWithLocalNames) {
  // The last item may end with FS or with the end of the text; both forms must give the same
  // result.
  for (bool lastFs : {true, false}) {
    CParamDownloadResult result;
    CParamMap params;
    ASSERT_TRUE(result.ParseParamDownload(Body(GoodItems(), lastFs), Defaults(), params)) << result.GetMessage();
    EXPECT_EQ(result.GetAnswer(), "THEANSWER");
    EXPECT_EQ(result.GetError(), "");
    EXPECT_EQ(result.GetMessage(), "");
    ASSERT_EQ(params.GetCount(), 22u);
    const CParamMap local = Defaults().GetParamMap();
    // The reply carries no names, so each name in the result has to come from the local definition
    // of that number.
    for (const auto& [n, entry] : params) {
      CParamEntry definition;
      ASSERT_TRUE(local.Lookup(n, definition));
      EXPECT_EQ(entry.GetName(), definition.GetName());
      EXPECT_EQ(entry.GetFormat(), definition.GetFormat());
    }
    EXPECT_EQ(params.GetParamValue(1), "ABCDEFGHIJK");
    EXPECT_EQ(params.GetParamValue(10), "lanepw");
    EXPECT_EQ(params.GetParamValue(21), "1$2");
  }
}

TEST_F(ParamDownloadTest, RepliesAndTheirMessages) {
  const Items good = GoodItems();
  // One character more than parameter 10 allows. The expected message shows 13 X's, so masking
  // keeps the length of the password visible.
  const std::string x13(13, 'q');
  // The count is judged before the numbers: item 99 on top of a good reply gives "Got 23", not an
  // out-of-bounds message. The out-of-bounds cases therefore drop item 21 first, which keeps the
  // count at 22. Keys are compared as numbers, so 1 and 01 are one parameter. A number too large
  // for an int is reported as 2147483647, whereas a bad length is quoted as received. In the
  // "noequals" case the replaced 9 characters are the word and its '=', so just the '=' goes.
  const struct {
    std::string body;
    bool ok;
    std::string message;
    const char* why;
  } cases[] = {
      {Body(Without(good, "21")), false, "Expected 22 Parms Got 21", "21 items"},
      {Body(With(good, "99", "x|NS1|1|2|1")), false, "Expected 22 Parms Got 23", "an extra unknown item"},
      {Body(With(good, "500", "")), false, "Expected 22 Parms Got 23", "an empty answer item counts"},
      {Body(With(Without(good, "21"), "22", "x|AN2|1|300|0")), false, "Parm#: 22 is out of bounds.", "number 22"},
      {Body(With(Without(good, "21"), "-1", "x|AN2|1|300|0")), false, "Parm#: -1 is out of bounds.", "negative"},
      {Body(With(Without(good, "21"), "99999999999", "x|AN2|1|300|0")), false, "Parm#: 2147483647 is out of bounds.",
       "a number beyond 32 bits"},
      {Body(Replace(good, "3", "x|AN1|4|4|1234")), false,
       "Parm#: 3 [TERMINAL ID] Receive Data Type: [AN1] is incorrect expecting: [NS1].", "type"},
      {Body(Replace(good, "3", "x|NS1|3|4|1234")), false, "Parm#: 3 MinLen 3 is incorrect [4].", "minimum"},
      {Body(Replace(good, "3", "x|NS1|4|5|1234")), false, "Parm#: 3 MaxLen 5 is incorrect [4].", "maximum"},
      {Body(Replace(good, "3", "x|NS1|4|99999999999|1234")), false, "Parm#: 3 MaxLen 99999999999 is incorrect [4].",
       "a huge maximum"},
      {Body(Replace(good, "3", "x|NS1|04|4|1234")), true, "", "04 reads as 4"},
      {Body(Replace(good, "3", "x|NS1|4|4|12a4")), false, "Parm#: 3 failed to Validate (1) [x|NS1|4|4|12a4]", "value"},
      {Body(Replace(good, "10", "x|AN2|0|12|" + x13)), false,
       "Parm#: 10 failed to Validate (1) [x|AN2|0|12|XXXXXXXXXXXXX]", "password masked"},
      {Body(Replace(good, "10", "x|AN2|0|12|")), true, "", "an empty password"},
      {Body(Replace(good, "3", "x|NS1")), false, "Parm#: 3 MinLen  is incorrect [4].", "missing fields"},
      {Body(Replace(good, "3", "")), false,
       "Parm#: 3 [TERMINAL ID] Receive Data Type: [] is incorrect expecting: [NS1].", "an empty value"},
      {Body(With(Without(good, "1"), "01", "x|AN1|11|11|ABCDEFGHIJK")), true, "", "01 reads as 1"},
      {Body(With(Without(good, "21"), "01", "x|AN1|11|11|ABCDEFGHIJK")), false, "Expected 22 Parms Got 21",
       "keys 1 and 01"},
      {Body(With(good, "noequals", "")).replace(Body(good).size(), 9, "noequals"), true, "",
       "an item without '=' is ignored"},
      {Body(good) + "7=x|AN2|1|50|later", true, "", "a later item with the same key wins"},
      {"no separators at all", false, "Expected 22 Parms Got 0", "no FS and no '='"},
      {"", false, "Expected 22 Parms Got 0", "empty body"},
      {std::string(100000, '\x1C'), false, "Expected 22 Parms Got 0", "only separators"},
  };
  for (const auto& c : cases) {
    CParamDownloadResult result;
    CParamMap params;
    // A leftover entry outside the valid numbers. The count below then shows that the old content
    // is dropped on success (22, not 23) as well as on failure (0).
    params[40] = CParamEntry();
    EXPECT_EQ(result.ParseParamDownload(c.body, Defaults(), params), c.ok) << c.why;
    EXPECT_EQ(result.GetMessage(), c.message) << c.why;
    EXPECT_EQ(params.GetCount(), c.ok ? 22u : 0u) << c.why;
  }
}

TEST_F(ParamDownloadTest, SemicolonsBecomeCommasAndTheLaterDuplicateWins) {
  CParamDownloadResult result;
  CParamMap params;
  // Key 8 occurs twice, first with its default and then in the appended text. The semicolons must
  // go because ';' separates the values in the storage text; kept inside a value, it would shift
  // the fields after it.
  const std::string body = Body(Replace(GoodItems(), "7", "x|AN2|1|50|a;b")) + "8=x|AN2|1|50|c;d";
  ASSERT_TRUE(result.ParseParamDownload(body, Defaults(), params)) << result.GetMessage();
  EXPECT_EQ(params.GetParamValue(7), "a,b");
  EXPECT_EQ(params.GetParamValue(8), "c,d");
}

// The reply would be accepted without item 510, so that item alone causes the refusal. The reason
// is then in GetError while GetMessage stays empty, so a caller has to look at both.
TEST_F(ParamDownloadTest, PortalErrorStopsTheCheckWithAnEmptyMessage) {
  CParamDownloadResult result;
  CParamMap params;
  EXPECT_FALSE(
      result.ParseParamDownload(Body(With(GoodItems(), "510", "1|2|3|4|Device not registered")), Defaults(), params));
  EXPECT_EQ(result.GetError(), "Device not registered");
  EXPECT_EQ(result.GetMessage(), "");
  EXPECT_EQ(result.GetAnswer(), "THEANSWER");
  EXPECT_EQ(params.GetCount(), 0u);

  // A "510" item whose fifth field is empty is no error: the reply is judged as usual.
  CParamDownloadResult quiet;
  EXPECT_TRUE(quiet.ParseParamDownload(Body(With(GoodItems(), "510", "1|2|3|4|")), Defaults(), params));
  EXPECT_EQ(quiet.GetError(), "");
}

// This overload gets no local set and uses the current one of g_ParamStore. The load must come
// first, since a store holds no parameters before it.
TEST_F(ParamDownloadTest, JudgedByTheCurrentSetOfTheProgramsStore) {
  testsupport::CTempFolder dir;
  // Locals are destroyed in reverse order, so the scope ends while the folder object still exists.
  testsupport::CWorkFolderScope scope{dir.Path()};
  ASSERT_TRUE(g_ParamStore.LoadParamSettings());
  CParamDownloadResult result;
  CParamMap params;
  ASSERT_TRUE(result.ParseParamDownload(Body(GoodItems()), params)) << result.GetMessage();
  CParamSettings downloaded;
  downloaded.SetParamMap(params);
  ASSERT_TRUE(g_ParamStore.StoreParamSettings(downloaded));
  EXPECT_EQ(g_ParamStore.GetParamSettings().GetParamMap().GetParamValue(17), "5551234");
}
