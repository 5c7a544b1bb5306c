// Feeds hostile reversal records to the readers of stored reversals. The first byte chooses
// the path: even, the rest is the field bytes of one sealed row as the store opens it; odd, the
// rest is a run of journal records of the earlier reversal journal (each a length byte and that
// many plaintext bytes, sealed here under a fixed key, or after a length byte of 255 raw bytes
// that do not open) read as the store does when it takes a journal over. Checks: a record that
// reads writes out to bytes that read back to the same bytes; the journal's chains come out
// once each, by ascending non-zero id, and each of their records writes out and reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/reversal/ReversalJournalImport.h"
#include "engine/reversal/ReversalRecordCodec.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzWorkFolder.h"
#include "platform/Aead.h"

namespace {

constexpr char kJournalFile[] = "ReversalJournal.dat";
constexpr char kKeyFile[] = "ReversalJournal.key";
constexpr unsigned char kRawRecord = 255;

const std::string& JournalKey() {
  static const std::string key(platform::kAeadKeyBytes, '\x5A');
  return key;
}

void WriteFile(const char* path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

void CheckRecordRoundTrip(const CRequest& record) {
  const std::string bytes = reversals::EncodeRecordFields(record);
  CRequest again;
  Require(reversals::DecodeRecordFields(bytes, 0, again));
  Require(reversals::EncodeRecordFields(again) == bytes);
}

// The journal file for the records the input describes.
std::string BuildJournal(const std::string& input) {
  std::string journal = std::string("TGRVJRN1") + "fuzzfile";
  const std::string header = journal;
  for (size_t at = 0; at < input.size();) {
    const auto length = static_cast<unsigned char>(input[at++]);
    if (length == kRawRecord) {  // the rest as it stands: a damaged length, a torn or a foreign record
      journal += input.substr(at);
      break;
    }
    const std::string plain = input.substr(at, length);
    at += plain.size();
    std::string aad = header;
    reversals::PutLE(aad, plain.size() + platform::kAeadOverheadBytes, 4);
    std::string sealed;
    if (!platform::AeadSeal(JournalKey(), plain, aad, sealed)) std::abort();
    reversals::PutLE(journal, sealed.size(), 4);
    journal += sealed;
  }
  return journal;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareFuzzTarget();
  WriteFile(kKeyFile, JournalKey());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    CRequest record;
    if (reversals::DecodeRecordFields(input, 0, record)) CheckRecordRoundTrip(record);
    return 0;
  }

  WriteFile(kJournalFile, BuildJournal(input));
  SJournalContents contents;
  std::string error;
  if (!ReadLandedJournal(kJournalFile, kKeyFile, contents, &error)) {
    Require(!error.empty() && contents.chains.empty());
    return 0;
  }
  uint64_t last = 0;
  for (const SJournalChain& chain : contents.chains) {
    Require(chain.id > last);
    last = chain.id;
    CheckRecordRoundTrip(chain.record);
  }
  Require(!contents.damaged || !contents.notes.empty());
  return 0;
}
