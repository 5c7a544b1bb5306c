/*
 * Checks the value rules from the bottom up: a format decides by type code and length whether a
 * text is valid, an entry uses that decision to accept or refuse a new value, and a map holds
 * entries by number. The formats are built by hand and no process-wide setting is touched, so the
 * tests need no fixture and can run in any order.
 */
#include "params/ParamFormat.h"

#include <gtest/gtest.h>

#include "params/ParamEntry.h"
#include "params/ParamMap.h"

namespace {
// One row of the validation table; the reason is printed on failure, since the value alone may be
// empty or unprintable.
struct FormatCase {
  CParamFormat format;
  std::string value;
  bool valid;
  const char* why;
};
}  // namespace

TEST(ParamFormat, ValidatesByTypeCodeAndLength) {
  // Equal limits demand an exact length, as in ns4 and an11. The YN1 format has limits 0 and 0 and
  // still accepts the one-character "Y" and "N", because length limits do not apply to that type.
  const CParamFormat ns4("NS1", 4, 4), ns12("NS1", 1, 2), yn("YN1", 0, 0), an11("AN1", 11, 11), an2("AN2", 0, 12);
  // Two literals need care. The text with \xE9 is split because a hex escape would also swallow
  // the digits after it. The NUL case passes the length 3, as the string would otherwise end after
  // "a" and be valid.
  const FormatCase cases[] = {
      {CParamFormat(), "", false, "INV rejects the empty text"},
      {CParamFormat(), "0", false, "INV rejects everything"},
      {CParamFormat("XYZ", 0, 10), "abc", false, "unknown type code"},
      {CParamFormat("ns1", 0, 10), "1", false, "type codes are case-sensitive"},
      {ns4, "0000", true, "four digits"},
      {ns4, "1234", true, "four digits"},
      {ns4, "123", false, "too short"},
      {ns4, "12345", false, "too long"},
      {ns4, "12a4", false, "letter"},
      {ns4, "+123", false, "sign"},
      {ns4, "-123", false, "sign"},
      {ns4, " 123", false, "leading blank"},
      {ns12, "", false, "empty fails the minimum although it has no non-digit"},
      {CParamFormat("NS1", 0, 2), "", true, "empty passes with minimum 0"},
      {yn, "Y", true, "flag"},
      {yn, "N", true, "flag"},
      {yn, "y", false, "lower case"},
      {yn, "n", false, "lower case"},
      {yn, "YES", false, "word"},
      {yn, "", false, "empty"},
      {yn, "Y ", false, "trailing blank"},
      {an11, "AbC12345678", true, "letters and digits"},
      {an11, "00000000000", true, "digits only"},
      {an11, "ABC 2345678", false, "blank"},
      {an11, "ABC-2345678", false, "hyphen"},
      {an11,
       "ABC\xE9"
       "2345678",
       false, "byte above 0x7F"},
      {an11, "ABC234567", false, "too short"},
      {an2, "", true, "empty with minimum 0"},
      {an2, "0123456789012", false, "thirteen characters"},
      {an2, "a\tb", false, "tab"},
      {an2, "a\x80", false, "byte 0x80"},
      {an2, "a\x7F b|c;d", true, "DEL, blank, '|' and ';' are printable"},
      {an2, std::string("a\0b", 3), false, "NUL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.format.Validate(c.value), c.valid) << c.why << " [" << c.value << "] " << c.format.GetTypeCode();
}

// Text types get as many zeros as their minimum, so AN1 with 2 to 6 gives "00". With minimum 0 the
// types differ: AN2 gives the empty text, NS1 still gives "0".
TEST(ParamFormat, DefaultValueFollowsTypeAndMinimumAndPassesItsOwnFormat) {
  const struct {
    CParamFormat format;
    std::string expected;
  } cases[] = {
      {CParamFormat("NS1", 4, 4), "0000"},
      {CParamFormat("AN1", 11, 11), "00000000000"},
      {CParamFormat("AN1", 1, 24), "0"},
      {CParamFormat("AN1", 2, 6), "00"},
      {CParamFormat("AN2", 1, 50), "0"},
      {CParamFormat("AN2", 0, 12), ""},
      {CParamFormat("NS1", 0, 2), "0"},
      {CParamFormat("YN1", 0, 0), "N"},
      {CParamFormat(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.format.GetDefaultValue(), c.expected) << c.format.GetTypeCode() << c.format.GetMinLength();
    // INV is left out because it rejects everything, its own empty default included.
    if (c.format.GetTypeCode() != "INV") {
      EXPECT_TRUE(c.format.Validate(c.format.GetDefaultValue()));
    }
  }
}

// Code that compares lengths itself must ask this first: checked against its limits of 0 and 0, a
// valid "Y" would be too long.
TEST(ParamFormat, OnlyTextTypesAreLengthLimited) {
  EXPECT_TRUE(CParamFormat("NS1", 1, 2).IsLengthLimited());
  EXPECT_TRUE(CParamFormat("AN1", 1, 2).IsLengthLimited());
  EXPECT_TRUE(CParamFormat("AN2", 1, 2).IsLengthLimited());
  EXPECT_FALSE(CParamFormat("YN1", 0, 0).IsLengthLimited());
  EXPECT_FALSE(CParamFormat().IsLengthLimited());
}

// SetValue checks before it stores and reports the outcome: five digits against a maximum of four
// return false and leave "0000" in place.
TEST(ParamEntry, RejectedValueKeepsThePreviousOne) {
  CParamEntry entry(CParamFormat("NS1", 4, 4), "TERMINAL ID", "0000");
  EXPECT_FALSE(entry.SetValue("12345"));
  EXPECT_EQ(entry.GetValue(), "0000");
  EXPECT_TRUE(entry.SetValue("4321"));
  EXPECT_EQ(entry.GetValue(), "4321");
  // The constructor stores what it is given; checking is the builders' business.
  EXPECT_EQ(CParamEntry(CParamFormat("NS1", 4, 4), "T", "bad").GetValue(), "bad");
}

// Number 7 is absent and number 10 is present but empty; both read as "", so the value alone does
// not tell them apart. The final count shows that reading adds no entry, unlike operator[], which
// created the two above.
TEST(ParamMap, ReadingAnAbsentNumberGivesEmptyAndAddsNothing) {
  CParamMap map;
  map[3] = CParamEntry(CParamFormat("NS1", 4, 4), "TERMINAL ID", "1234");
  map[10] = CParamEntry(CParamFormat("AN2", 0, 12), "PASSWORD", "");
  EXPECT_EQ(map.GetParamValue(3), "1234");
  EXPECT_EQ(map.GetParamValue(10), "");
  EXPECT_EQ(map.GetParamValue(7), "");
  EXPECT_EQ(map.GetCount(), 2u);
}

TEST(ParamMap, AssignmentCopiesEveryEntryWhole) {
  CParamMap source;
  source[1] = CParamEntry(CParamFormat("AN1", 11, 11), "MERCHANT ID", "ABCDEFGHIJK");
  source[21] = CParamEntry(CParamFormat("AN2", 1, 300), "LANE IDS", "1$2");
  CParamMap target;
  target[5] = CParamEntry(CParamFormat("YN1", 0, 0), "AQUIRE DID", "N");
  // Assignment replaces the content rather than merging it, so number 5 has to be gone afterwards.
  target = source;
  EXPECT_EQ(target.GetCount(), 2u);
  EXPECT_FALSE(target.Contains(5));
  CParamEntry copy;
  ASSERT_TRUE(target.Lookup(1, copy));
  EXPECT_EQ(copy, source.begin()->second);
  EXPECT_EQ(copy.GetFormat().GetMaxLength(), 11);

  // The two maps must not share entries: a change in the target leaves the source at "1$2".
  target[21].SetValue("9");
  EXPECT_EQ(source.GetParamValue(21), "1$2");

  // The alias names the same map, so this is a self-assignment. An assignment that cleared the
  // target before copying would lose both entries.
  const CParamMap& alias = target;
  target = alias;
  EXPECT_EQ(target.GetCount(), 2u);
  EXPECT_EQ(target.GetParamValue(1), "ABCDEFGHIJK");
}
