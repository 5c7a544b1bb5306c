/*
 * Checks both directions of the hex conversion: bytes become upper-case text, and a pair of
 * characters becomes a byte, where a character outside 0-9 and A-F counts as zero instead of being
 * refused.
 */
#include <gtest/gtest.h>

#include "core/HexConverter.h"

TEST(CryptoHexConverter, BytesBecomeUpperCasePairsHighHalfFirst) {
  const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF, 0x10};
  const CHexConverter hex;
  EXPECT_EQ("000FA5FF10", hex.BytesToHex(5, bytes));
  EXPECT_EQ("", hex.BytesToHex(0, bytes));
  EXPECT_EQ("", hex.BytesToHex(3, nullptr));
}

TEST(CryptoHexConverter, PairsDecodeOnlyDigitsAndUpperCaseLetters) {
  struct Case {
    char first, second;
    unsigned char expected;
    const char* why;
  } cases[] = {
      {'F', 'F', 0xFF, "upper case"},     {'7', 'f', 0x70, "lower case counts 0"},
      {'0', '9', 0x09, "digits"},         {'A', '0', 0xA0, "high half first"},
      {'G', '1', 0x01, "letters past F"}, {'\0', '\x80', 0x00, "NUL and high-bit characters"},
      {'a', 'b', 0x00, "all lower case"},
  };
  const CHexConverter hex;
  for (const Case& c : cases) EXPECT_EQ(c.expected, hex.HexPairToByte(c.first, c.second)) << c.why;
  // All 256 values must survive the round trip, so BytesToHex may write only characters
  // HexPairToByte reads: 0xA5 becomes 'A' and '5', then 0xA5 again.
  for (int b = 0; b < 256; ++b) {
    const unsigned char byte = static_cast<unsigned char>(b);
    const std::string text = hex.BytesToHex(1, &byte);
    EXPECT_EQ(byte, hex.HexPairToByte(text[0], text[1]));
  }
}
