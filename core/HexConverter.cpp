/*
 * Converts bytes to upper-case hex and back. A single pair is decoded by comparing characters, a
 * long text through a 256-entry table. The table is filled at compile time from the same digit
 * function, so both ways agree.
 */
#include "core/HexConverter.h"

namespace {
constexpr unsigned HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  // Bad input is not reported: "1g" decodes to 16, just as "10" does.
  return 0;
}

// HexDigitValue of every byte value, for the bulk decoding.
struct DigitTable {
  unsigned char value[256];
  constexpr DigitTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = static_cast<unsigned char>(HexDigitValue(static_cast<char>(c)));
  }
};
constexpr DigitTable kDigitValues;
}  // namespace

std::string CHexConverter::BytesToHex(uint32_t count, const unsigned char* bytes) const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  if (bytes == nullptr) return text;
  text.resize(static_cast<size_t>(count) * 2);
  char* out = text.data();
  for (uint32_t i = 0; i < count; ++i) {
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

unsigned char CHexConverter::HexPairToByte(char first, char second) const {
  return static_cast<unsigned char>(16 * HexDigitValue(first) + HexDigitValue(second));
}

void CHexConverter::HexPairsToBytes(const char* hex, size_t pairs, unsigned char* out) const {
  // Read as unsigned, a character above 127 indexes the table's upper half; a signed char would
  // give a negative index.
  const auto* in = reinterpret_cast<const unsigned char*>(hex);
  for (size_t i = 0; i < pairs; ++i)
    out[i] = static_cast<unsigned char>(16 * kDigitValues.value[in[2 * i]] + kDigitValues.value[in[2 * i + 1]]);
}
