// The hex form that every lane and portal exchange uses: two upper-case digits per byte, high
// half first. Stateless; callers make one where they convert.
#pragma once

#include <cstdint>
#include <string>

class CHexConverter {
public:
  CHexConverter() = default;
  virtual ~CHexConverter() = default;

  // Two upper-case hex digits ("0"-"9", "A"-"F") per byte, in byte order.
  std::string BytesToHex(uint32_t count, const unsigned char* bytes) const;
  // 16 times the value of the first character plus the value of the second. "0"-"9" count 0
  // to 9, "A"-"F" 10 to 15; any other character (lower-case letters included) counts 0.
  unsigned char HexPairToByte(char first, char second) const;
  // HexPairToByte over `pairs` pairs of `hex` into `out` (pairs bytes), for long texts.
  void HexPairsToBytes(const char* hex, size_t pairs, unsigned char* out) const;
};
