// Feeds hostile text to the masking of logged lane documents and to the logger's own cuts, and
// checks what must hold for any input: masking keeps the length and only ever writes 'X', no
// masked value keeps more than it may (an account number at most its last four characters, an
// expiry date or a CVV nothing), no run of card-number length is left in the digits, and the
// cut copy of a long message is bounded. The logger's cuts then run on the
// copy as the writer would run them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Logger.h"
#include "core/TextHelpers.h"
#include "engine/LogMask.h"
#include "fuzz/FuzzWorkFolder.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The end of the value that starts at `start`, as the masking sees it at its narrowest: the next
// FS, '<' or the end of the text. Within that span no unmasked character may remain beyond the
// allowance.
size_t NarrowValueEnd(const std::string& text, size_t start) {
  const size_t end = text.find_first_of(std::string{FS, '<'}, start);
  return end == std::string::npos ? text.size() : end;
}

void RequireMasked(const std::string& original, const std::string& masked, const std::string& key, size_t keep) {
  for (size_t at = original.find(key); at != std::string::npos; at = original.find(key, at + 1)) {
    const size_t start = at + key.size();
    const size_t end = NarrowValueEnd(original, start);
    if (masked.compare(at, key.size(), key) != 0) continue;  // an earlier value's mask ran over it
    size_t clear = 0;
    for (size_t i = start; i < end; ++i) clear += masked[i] != 'X' ? 1 : 0;
    Require(clear <= keep);
  }
}

// The longest run of digits in the text.
size_t LongestDigitRun(const std::string& text) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run > longest) longest = run;
  }
  return longest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string masked = MaskCardDataForLog(input);
  Require(masked.size() == input.size());
  for (size_t i = 0; i < input.size(); ++i) Require(masked[i] == input[i] || masked[i] == 'X');
  Require(LongestDigitRun(masked) < kMinCardNumberDigits);
  RequireMasked(input, masked, "AcctNo=", 4);
  RequireMasked(input, masked, "ExpDate=", 0);
  RequireMasked(input, masked, "CVVData=", 0);

  const std::string logged = LoggedCopy(input);
  if (input.size() <= kMaxLoggedMessageBytes)
    Require(logged == masked);
  else
    Require(logged.size() <= kMaxLoggedMessageBytes + 64 &&
            logged.find(" more bytes not logged]") != std::string::npos);

  std::string line = logged;
  MaskEncryptedMessage(line);
  StripAdministrativeTranType(line);
  return 0;
}
