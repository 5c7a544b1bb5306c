/*
 * Pins down the text helpers through small tables of inputs and expected outputs, mostly at the
 * edges: positions past the end, empty text, odd separators, amounts one digit too long. The tests
 * share no state and can run in any order. The two amount tests cover different jobs, since one
 * only accepts or refuses a text while the other rewrites loose input into a signed figure with
 * two decimals.
 */
#include "core/TextHelpers.h"

#include <gtest/gtest.h>

#include "core/StringConstants.h"

TEST(TextHelpers, ClippedSubstrings) {
  EXPECT_EQ(MidFrom("abc", 3), "");
  EXPECT_EQ(MidFrom("abc", 0), "abc");
  EXPECT_EQ(MidFrom("abc", 99), "");
  EXPECT_EQ(SafeMid("abcdef", 4, 10), "ef");
  EXPECT_EQ(SafeMid("abc", 3, 1), "");
  EXPECT_EQ(SafeMid("abcdef", 1, 2), "bc");
}

// A separator closes the token before it, and nothing after the last separator means no further
// token. So "a|" yields one token and "|" yields one empty token, while "a||b" keeps its empty
// middle token as number 2.
TEST(TextHelpers, SplitToMapNumbersTokensFromOne) {
  struct Case {
    std::string text;
    CTokenMap expected;
  } cases[] = {
      {"a||b", {{1, "a"}, {2, ""}, {3, "b"}}},
      {"|a", {{1, ""}, {2, "a"}}},
      {"a|", {{1, "a"}}},
      {"|", {{1, ""}}},
      {"one", {{1, "one"}}},
  };
  for (const auto& c : cases) {
    CTokenMap tokens;
    EXPECT_TRUE(SplitToMap('|', c.text, tokens));
    EXPECT_EQ(tokens, c.expected) << c.text;
  }
  // Starts from a filled map to show that a failed split also clears the caller's map.
  CTokenMap tokens{{7, "old"}};
  EXPECT_FALSE(SplitToMap('|', "", tokens));
  EXPECT_TRUE(tokens.empty()) << "earlier content is removed";
  EXPECT_EQ(GetToken({{1, "x"}}, 2), "");
}

TEST(TextHelpers, DigitsLookupAndIntegers) {
  // Empty text passes, so a caller that needs at least one digit must check for emptiness itself.
  EXPECT_TRUE(IsAllDigits(""));
  EXPECT_TRUE(IsAllDigits("0123456789"));
  EXPECT_FALSE(IsAllDigits("12a"));
  EXPECT_FALSE(IsAllDigits("-1"));
  EXPECT_EQ(LookupOrEmpty({{"k", "v"}}, "k"), "v");
  EXPECT_EQ(LookupOrEmpty({{"k", "v"}}, "K"), "");
  EXPECT_EQ(IntToString(-42), "-42");
}

TEST(TextHelpers, AmountCheck) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"1.00", true},  {"123456.78", true}, {"1234567.89", false}, {"-12345.67", false}, {"-1234.56", true},
      {"12.3", false}, {"1.234", false},    {"1.2.3", false},      {"1-2.00", true},     {".00", true},
      {"00", false},   {"1,00", false},     {"1.0a", false},       {"", false},          {"+1.00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidAmount(c.text), c.valid) << c.text;
}

TEST(TextHelpers, AmountNormalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"5", "0.05"},      {"100", "1.00"},  {"12.3", "12.30"},    {"1.239", "1.23"},
      {"C1.5", "-1.50"},  {"-5", "-0.05"},  {"0012.00", "12.00"}, {"", "0.00"},
      {"+ 7.00", "7.00"}, {"0.05", "0.05"}, {"-0.05", "-0.05"},   {"000000002500", "25.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAmount(c.in), c.out) << c.in;
}

TEST(TextHelpers, ReplyFrame) {
  // The literals are split because a hex escape takes every hex digit that follows it; joined,
  // "\x1C" would swallow the zeros and "\x02" the letters AB.
  EXPECT_EQ(BuildReplyFrame("", false), std::string("\x1C"
                                                    "000\x02\x03"));
  EXPECT_EQ(BuildReplyFrame("AB", true), std::string("\x1C"
                                                     "200\x02"
                                                     "AB\x03"));
}

TEST(TextHelpers, SystemErrorText) {
  EXPECT_EQ(GetSystemErrorText(0xDEADBEEF), "");
  EXPECT_EQ(GetSystemErrorText(2), "The system cannot find the file specified.\r\n");
}

TEST(StringConstants, ComparisonsAreExact) {
  EXPECT_EQ(std::string("PrePaid"), g_TranTypePrePaid);
  EXPECT_NE(std::string("prepaid"), g_TenderPrePaid);
  EXPECT_NE(std::string("sale"), g_TranCodeSale);
  EXPECT_EQ(g_LastParamNumber, 21);
}

TEST(FormatString, FormatsTextOfAnyLength) {
  EXPECT_EQ(FormatString("Parm#: %d is out of bounds.", 23), "Parm#: 23 is out of bounds.");
  EXPECT_EQ(FormatString("%s", ""), "");
  // The result is 5002 characters long, enough to show a formatter that cuts at a smaller fixed
  // buffer.
  const std::string longText(5000, 'q');
  EXPECT_EQ(FormatString("[%s]", longText.c_str()), "[" + longText + "]");
}
