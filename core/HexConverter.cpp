#include "core/HexConverter.h"

namespace {
unsigned HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 0;
}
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
