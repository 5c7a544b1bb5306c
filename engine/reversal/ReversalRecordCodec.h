// The byte form of a reversal record inside the reversal store's sealed rows (and inside the
// records of the older reversal journal, which used the same field layout): every field of
// CRequest as tag (2 bytes), length (4 bytes), value (strings as bytes, integers 4 bytes,
// flags 1 byte), all little-endian. A reader skips tags it does not know and leaves absent
// fields at their defaults, so fields can be added under new tags (tags are never reused).
#pragma once

#include <cstdint>
#include <string>

#include "engine/Request.h"

namespace reversals {

std::string EncodeRecordFields(const CRequest& record);
// Reads fields from `at` to the end into `record`; false when they are not well formed.
bool DecodeRecordFields(const std::string& bytes, size_t at, CRequest& record);

void PutLE(std::string& out, uint64_t value, size_t bytes);
uint64_t GetLE(const std::string& in, size_t at, size_t bytes);

}  // namespace reversals
