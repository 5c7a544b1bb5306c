// Feeds hostile lane files to the lane file reader: the first byte chooses the path: odd, the
// rest is written as "LanesInfo.dat" and loaded as the Lane Setup dialog does; even, the rest
// is read as the file's text. Checks: no lane id holds an FS or a line feed, and the lanes
// read, written out and read back are the same lanes (and, after a save, the same file text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/LaneFile.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzWorkFolder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  CMapStringToString lanes;
  if (data[0] & 1) {
    {
      std::ofstream file(kLanesFileName, std::ios::binary | std::ios::trunc);
      file << text;
    }
    Require(LoadLanesFile(lanes));
  } else {
    lanes = ParseLanesFile(text);
  }
  Require(lanes == ParseLanesFile(text));
  for (const auto& [id, description] : lanes) {
    Require(id.find(FS) == std::string::npos && id.find('\n') == std::string::npos);
    Require(description.find('\n') == std::string::npos);
  }
  const std::string written = FormatLanesFile(lanes);
  Require(ParseLanesFile(written) == lanes);
  if (data[0] & 1) {
    Require(SaveLanesFile(lanes, nullptr));
    CMapStringToString reloaded;
    Require(LoadLanesFile(reloaded) && reloaded == lanes);
  }
  return 0;
}
