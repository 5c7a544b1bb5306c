// The earlier journal format ("ReversalJournal.dat", mode 0600). All numbers little-endian.
//
//   header   8 bytes  "TGRVJRN1"
//            8 bytes  file id: random, new every time the file was rewritten
//   record*  4 bytes  L: length of the sealed part
//            L bytes  AES-256-GCM of the plaintext below: nonce (12) || ciphertext || tag (16),
//                     with the 16 header bytes and the 4 length bytes as associated data
//
//   plaintext  1 byte  kind: 'R' record, 'F' in flight, 'S' settled
//              8 bytes chain id
//     'R' then 1 byte  flags (bit 0: in flight), then the record's fields (ReversalRecordCodec.h)
//
// Replay: 'R' sets a chain's record and in-flight flag, 'F' sets the flag, 'S' drops the chain.
// A tail shorter than its length field says is a torn write and is ignored. A record that does
// not open is skipped and the replay goes on with the next one (the lengths frame the records),
// so one damaged record costs only itself; when not one record opens, the key is taken to be
// the wrong one. The key: 32 bytes in the key file.
#include "engine/reversal/ReversalJournalImport.h"

#include <map>
#include <optional>

#include "engine/reversal/ReversalRecordCodec.h"
#include "platform/Aead.h"
#include "platform/Files.h"

namespace {

using reversals::GetLE;

constexpr char kMagic[] = "TGRVJRN1";
constexpr size_t kHeaderBytes = 16;
constexpr uint32_t kMaxSealedBytes = 16u << 20;

bool Apply(const std::string& plain, std::map<uint64_t, SJournalChain>& chains) {
  if (plain.size() < 9) return false;
  const char kind = plain[0];
  const uint64_t id = GetLE(plain, 1, 8);
  if (id == 0) return false;
  if (kind == 'R') {
    if (plain.size() < 10) return false;
    SJournalChain chain;
    chain.id = id;
    chain.inFlight = (plain[9] & 1) != 0;
    if (!reversals::DecodeRecordFields(plain, 10, chain.record)) return false;
    chains[id] = std::move(chain);
    return true;
  }
  if (plain.size() != 9) return false;
  if (kind == 'F') {
    auto it = chains.find(id);
    if (it != chains.end()) it->second.inFlight = true;
    return true;
  }
  if (kind == 'S') {
    chains.erase(id);
    return true;
  }
  return false;
}

}  // namespace

bool ReadLandedJournal(const std::string& journalPath, const std::string& keyPath, SJournalContents& out,
                       std::string* error) {
  out = SJournalContents();
  int readError = 0;
  std::optional<std::string> content = platform::ReadWholeFile(journalPath, &readError);
  if (!content) {
    *error = journalPath + " cannot be read (errno " + std::to_string(readError) + ")";
    return false;
  }
  if (content->size() < kHeaderBytes) {
    if (!content->empty()) out.notes.push_back("Reversal journal header torn - nothing to take over.");
    return true;
  }
  if (content->compare(0, 8, kMagic) != 0) {
    *error = journalPath + " is not a reversal journal";
    return false;
  }
  std::optional<std::string> key = platform::ReadWholeFile(keyPath, &readError);
  if (!key || key->size() != platform::kAeadKeyBytes) {
    if (key) platform::AeadWipe(*key);
    *error = "the key " + keyPath + " of the reversal journal " + journalPath + " is missing or unreadable";
    return false;
  }
  const std::string header = content->substr(0, kHeaderBytes);
  std::map<uint64_t, SJournalChain> chains;
  size_t at = kHeaderBytes, number = 0, opened = 0;
  while (at < content->size()) {
    const size_t left = content->size() - at;
    const uint32_t length = left >= 4 ? static_cast<uint32_t>(GetLE(*content, at, 4)) : 0;
    if (left >= 4 && (length < platform::kAeadOverheadBytes || length > kMaxSealedBytes)) {
      out.notes.push_back("Reversal journal record " + std::to_string(number + 1) +
                          " has a damaged length - the rest of the journal cannot be framed.");
      out.damaged = true;
      break;
    }
    if (left < 4 || left - 4 < length) {
      out.notes.push_back("Reversal journal ends in a torn record - " + std::to_string(left) + " bytes ignored.");
      break;
    }
    ++number;
    std::string aad = header;
    reversals::PutLE(aad, length, 4);
    std::string plain;
    const bool open = platform::AeadOpen(*key, content->substr(at + 4, length), aad, plain);
    if (open) ++opened;
    if (!open || !Apply(plain, chains)) {
      out.notes.push_back("Reversal journal record " + std::to_string(number) + " damaged - skipped.");
      out.damaged = true;
    }
    platform::AeadWipe(plain);
    at += 4 + length;
  }
  platform::AeadWipe(*key);
  platform::AeadWipe(*content);
  if (number > 0 && opened == 0) {
    *error = "no record of the reversal journal " + journalPath + " opens with the key " + keyPath +
             " (another key, or another service user's key store)";
    out = SJournalContents();
    return false;
  }
  for (auto& [id, chain] : chains) out.chains.push_back(std::move(chain));
  return true;
}
