// Journal file format ("ReversalJournal.dat", mode 0600). All numbers little-endian.
//
//   header   8 bytes  "TGRVJRN1"
//            8 bytes  file id: random, new every time the file is rewritten
//   record*  4 bytes  L: length of the sealed part
//            L bytes  AES-256-GCM of the plaintext below: nonce (12) || ciphertext || tag (16),
//                     with the 16 header bytes and the 4 length bytes as associated data, so a
//                     record cannot be altered, cut, or moved into another journal unnoticed
//
//   plaintext  1 byte  kind: 'R' record, 'F' in flight, 'S' settled
//              8 bytes chain id
//     'R' then 1 byte  flags (bit 0: in flight)
//              fields  of the reversal record until the end: tag (2 bytes), length (4 bytes),
//                      value (strings as bytes, integers 4 bytes, flags 1 byte); tags that a
//                      reader does not know are skipped, fields that are absent keep their
//                      defaults
//
// Replay: 'R' sets a chain's record and in-flight flag, 'F' sets the flag, 'S' drops the chain.
// Records are appended and flushed to disk one by one. A tail shorter than its length field
// says is a torn write and is ignored; a complete record that fails to open ends the replay,
// and the file as it was is kept as "<journal>.damaged.N". Open rewrites the file (temporary
// file and rename) holding one 'R' record per unsettled chain, and so does a write once the
// file holds many settled records, or after an append failed part-way.
//
// The key: 32 random bytes in the key file (mode 0600), made on first use.
#include "engine/ReversalJournal.h"

#include <cstring>
#include <optional>

#include "platform/Aead.h"
#include "platform/Files.h"

namespace {

constexpr char kMagic[] = "TGRVJRN1";
constexpr size_t kHeaderBytes = 16;
constexpr uint32_t kMaxSealedBytes = 16u << 20;  // far above any record; a longer length is damage
constexpr char kKindRecord = 'R';
constexpr char kKindInFlight = 'F';
constexpr char kKindSettled = 'S';
// The file is rewritten once it holds this many records more than twice the unsettled ones.
constexpr size_t kCompactSlack = 64;

void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint64_t GetLE(const std::string& in, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

// Every field of the record, each with its tag. New fields take new tags; tags are never reused.
template <typename Visitor>
void VisitFields(CRequest& r, Visitor&& v) {
  v(1, r.m_strSessionKey);
  v(2, r.m_strEnvelopeHeader);
  v(3, r.m_strRequest);
  v(4, r.m_strResponse);
  v(5, r.m_nErrorCode);
  v(6, r.m_nTranCode);
  v(7, r.m_nReversedTranCode);
  v(8, r.m_strHostTime);
  v(9, r.m_strHostDate);
  v(10, r.m_strTranCode);
  v(11, r.m_nStatus);
  v(12, r.m_nRequestState);
  v(13, r.m_strAuthCode);
  v(14, r.m_strRefNo);
  v(15, r.m_strInvoiceNo);
  v(16, r.m_strClientId);
  v(17, r.m_strAcctNo);
  v(18, r.m_strExpDate);
  v(19, r.m_strCardData);
  v(20, r.m_strCardType);
  v(21, r.m_strAuthorizeAmount);
  v(22, r.m_strPurchaseAmount);
  v(23, r.m_bSwiped);
  v(24, r.m_strOperatorId);
  v(25, r.m_strMemo);
  v(26, r.m_nQueueId);
  v(27, r.m_nReversalAttempts);
  v(28, r.m_nDialRetry);
  CHostReplyData& h = r.m_HostData;
  v(40, h.bApproved);
  v(41, h.bCaptured);
  v(42, h.strHostRequest);
  v(43, h.strRawHostReply);
  v(44, h.strReplyAuthCode);
  v(45, h.strReplyRefNo);
  v(46, h.strVLinkRefNo);
  v(47, h.strTransportErrorText);
  v(48, h.strTextResponse);
  v(49, h.strBalance);
  v(50, h.strIssueCurrency);
  v(51, h.strIssueCurrencyPreviousBalance);
  v(52, h.strIssueCurrencyEndingBalance);
  v(53, h.strExchangeRate);
}

struct CFieldWriter {
  std::string& out;
  void Put(uint16_t tag, const std::string& value) {
    PutU16(out, tag);
    PutU32(out, static_cast<uint32_t>(value.size()));
    out += value;
  }
  void operator()(uint16_t tag, const std::string& v) { Put(tag, v); }
  void operator()(uint16_t tag, int v) {
    std::string b;
    PutU32(b, static_cast<uint32_t>(v));
    Put(tag, b);
  }
  void operator()(uint16_t tag, uint32_t v) {
    std::string b;
    PutU32(b, v);
    Put(tag, b);
  }
  void operator()(uint16_t tag, bool v) { Put(tag, std::string(1, v ? '\1' : '\0')); }
};

struct CFieldReader {
  const std::map<uint16_t, std::string>& values;
  bool ok = true;
  const std::string* Find(uint16_t tag, size_t size) {
    auto it = values.find(tag);
    if (it == values.end()) return nullptr;
    if (size != 0 && it->second.size() != size) {
      ok = false;
      return nullptr;
    }
    return &it->second;
  }
  void operator()(uint16_t tag, std::string& v) {
    if (const std::string* b = Find(tag, 0)) v = *b;
  }
  void operator()(uint16_t tag, int& v) {
    if (const std::string* b = Find(tag, 4)) v = static_cast<int>(static_cast<uint32_t>(GetLE(*b, 0, 4)));
  }
  void operator()(uint16_t tag, uint32_t& v) {
    if (const std::string* b = Find(tag, 4)) v = static_cast<uint32_t>(GetLE(*b, 0, 4));
  }
  void operator()(uint16_t tag, bool& v) {
    if (const std::string* b = Find(tag, 1)) v = (*b)[0] != '\0';
  }
};

std::string EncodeRecord(uint64_t id, const CRequest& record, bool inFlight) {
  std::string out(1, kKindRecord);
  PutU64(out, id);
  out += static_cast<char>(inFlight ? 1 : 0);
  CRequest copy = record;
  VisitFields(copy, CFieldWriter{out});
  return out;
}

std::string EncodeMark(char kind, uint64_t id) {
  std::string out(1, kind);
  PutU64(out, id);
  return out;
}

bool DecodeFields(const std::string& in, size_t at, CRequest& record) {
  std::map<uint16_t, std::string> values;
  while (at < in.size()) {
    if (in.size() - at < 6) return false;
    const uint16_t tag = static_cast<uint16_t>(GetLE(in, at, 2));
    const uint64_t size = GetLE(in, at + 2, 4);
    at += 6;
    if (in.size() - at < size) return false;
    values[tag] = in.substr(at, size);
    at += size;
  }
  CFieldReader reader{values};
  VisitFields(record, reader);
  return reader.ok;
}

// Applies one plaintext to the entries; false when it is not well formed.
bool Apply(const std::string& plain, std::map<uint64_t, CReversalJournal::SEntry>& entries, uint64_t& maxId) {
  if (plain.size() < 9) return false;
  const char kind = plain[0];
  const uint64_t id = GetLE(plain, 1, 8);
  if (id == 0) return false;
  if (id > maxId) maxId = id;
  if (kind == kKindRecord) {
    if (plain.size() < 10) return false;
    CReversalJournal::SEntry entry;
    entry.id = id;
    entry.inFlight = (plain[9] & 1) != 0;
    if (!DecodeFields(plain, 10, entry.record)) return false;
    entries[id] = std::move(entry);
    return true;
  }
  if (plain.size() != 9) return false;
  if (kind == kKindInFlight) {
    auto it = entries.find(id);
    if (it != entries.end()) it->second.inFlight = true;
    return true;
  }
  if (kind == kKindSettled) {
    entries.erase(id);
    return true;
  }
  return false;
}

std::string FramedRecord(const std::string& sealed) {
  std::string lengthBytes;
  PutU32(lengthBytes, static_cast<uint32_t>(sealed.size()));
  return lengthBytes + sealed;
}

std::string Aad(const std::string& header, uint32_t length) {
  std::string aad = header;
  PutU32(aad, length);
  return aad;
}

}  // namespace

CReversalJournal::~CReversalJournal() { Close(); }

bool CReversalJournal::Open(const std::string& journalPath, const std::string& keyPath,
                            std::vector<std::string>& notes) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_file.Close();
  m_open = false;
  m_entries.clear();
  platform::AeadWipe(m_key);
  m_journalPath = journalPath;

  std::string content;
  if (platform::FileExists(journalPath)) {
    int error = 0;
    std::optional<std::string> bytes = platform::ReadWholeFile(journalPath, &error);
    if (!bytes) {
      m_lastError = "The reversal journal could not be read (error " + std::to_string(error) + ").";
      return false;
    }
    content = std::move(*bytes);
  }

  bool damaged = false;
  if (platform::FileExists(keyPath)) {
    std::optional<std::string> key = platform::ReadWholeFile(keyPath);
    if (!key || key->size() != platform::kAeadKeyBytes) {
      if (key) platform::AeadWipe(*key);
      m_lastError = "The reversal journal key file could not be used.";
      return false;
    }
    m_key = std::move(*key);
  } else {
    if (!content.empty()) {
      notes.push_back("Reversal journal key file missing - the journal cannot be read.");
      damaged = true;
    }
    if (!platform::AeadRandomBytes(m_key, platform::kAeadKeyBytes)) {
      m_lastError = "No random bytes for the reversal journal key.";
      return false;
    }
    int error = 0;
    if (!platform::ReplaceFileAtomically(keyPath, m_key, 0600, &error)) {
      platform::AeadWipe(m_key);
      m_lastError = "The reversal journal key file could not be written (error " + std::to_string(error) + ").";
      return false;
    }
  }

  uint64_t maxId = 0;
  if (!damaged && !content.empty()) {
    if (content.size() < kHeaderBytes) {
      notes.push_back("Reversal journal header torn - " + std::to_string(content.size()) + " bytes ignored.");
    } else if (content.compare(0, 8, kMagic) != 0) {
      notes.push_back("Reversal journal not recognised - nothing recovered from it.");
      damaged = true;
    } else {
      const std::string header = content.substr(0, kHeaderBytes);
      size_t at = kHeaderBytes;
      size_t recovered = 0;
      while (at < content.size()) {
        const size_t left = content.size() - at;
        const uint32_t length = left >= 4 ? static_cast<uint32_t>(GetLE(content, at, 4)) : 0;
        if (left >= 4 && (length < platform::kAeadOverheadBytes || length > kMaxSealedBytes)) {
          notes.push_back("Reversal journal record " + std::to_string(recovered + 1) +
                          " damaged - the rest of the journal is not used.");
          damaged = true;
          break;
        }
        if (left < 4 || left - 4 < length) {
          notes.push_back("Reversal journal ends in a torn record - " + std::to_string(left) + " bytes ignored.");
          break;
        }
        std::string plain;
        const bool opened = platform::AeadOpen(m_key, content.substr(at + 4, length), Aad(header, length), plain);
        const bool applied = opened && Apply(plain, m_entries, maxId);
        platform::AeadWipe(plain);
        if (!applied) {
          notes.push_back("Reversal journal record " + std::to_string(recovered + 1) +
                          " damaged - the rest of the journal is not used.");
          damaged = true;
          break;
        }
        ++recovered;
        at += 4 + length;
      }
    }
  }
  if (damaged) {
    for (int n = 1;; ++n) {
      const std::string aside = journalPath + ".damaged." + std::to_string(n);
      if (platform::FileExists(aside)) continue;
      if (platform::ReplaceFileAtomically(aside, content, 0600))
        notes.push_back("Reversal journal as found kept as " + aside);
      break;
    }
  }
  platform::AeadWipe(content);
  m_nextId = maxId + 1;

  std::string fileId;
  if (!platform::AeadRandomBytes(fileId, 8)) {
    m_lastError = "No random bytes for the reversal journal.";
    return false;
  }
  m_fileHeader = std::string(kMagic, 8) + fileId;
  m_open = true;
  // When the compacted file cannot be written the old one stays as it was, the recovered
  // entries are still served, and every later write tries the rewrite again.
  if (!RewriteLocked()) notes.push_back(m_lastError);
  return true;
}

void CReversalJournal::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_file.Close();
  m_open = false;
  m_entries.clear();
  platform::AeadWipe(m_key);
}

bool CReversalJournal::IsOpen() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_open;
}

bool CReversalJournal::Add(const CRequest& reversal, uint64_t& id) {
  std::lock_guard<std::mutex> guard(m_lock);
  id = 0;
  if (!m_open) return false;
  id = m_nextId++;
  m_entries[id] = SEntry{id, reversal, false};
  return WriteLocked(EncodeRecord(id, reversal, false));
}

bool CReversalJournal::SetPending(uint64_t id, const CRequest& reversal) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_open || id == 0) return false;
  m_entries[id] = SEntry{id, reversal, false};
  return WriteLocked(EncodeRecord(id, reversal, false));
}

bool CReversalJournal::SetInFlight(uint64_t id) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_entries.find(id);
  if (!m_open || it == m_entries.end()) return false;
  it->second.inFlight = true;
  return WriteLocked(EncodeMark(kKindInFlight, id));
}

bool CReversalJournal::SetSettled(uint64_t id) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_open || m_entries.erase(id) == 0) return false;
  return WriteLocked(EncodeMark(kKindSettled, id));
}

std::vector<CReversalJournal::SEntry> CReversalJournal::Unsettled() const {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<SEntry> out;
  for (const auto& [id, entry] : m_entries) out.push_back(entry);
  return out;
}

std::string CReversalJournal::LastError() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastError;
}

std::string CReversalJournal::SealLocked(const std::string& plaintext) const {
  if (plaintext.size() + platform::kAeadOverheadBytes > kMaxSealedBytes) return std::string();
  // The sealed size is known before sealing, and it is part of the associated data.
  const uint32_t length = static_cast<uint32_t>(plaintext.size() + platform::kAeadOverheadBytes);
  std::string sealed;
  if (!platform::AeadSeal(m_key, plaintext, Aad(m_fileHeader, length), sealed)) return std::string();
  return FramedRecord(sealed);
}

bool CReversalJournal::WriteLocked(std::string plaintext) {
  // The entries already hold this change: a rewrite writes it too.
  if (m_needsRewrite || m_recordsInFile > 2 * m_entries.size() + kCompactSlack) {
    platform::AeadWipe(plaintext);
    return RewriteLocked();
  }
  const std::string framed = SealLocked(plaintext);
  platform::AeadWipe(plaintext);
  if (framed.empty()) {
    m_lastError = "A reversal journal record could not be sealed.";
    return false;
  }
  if (m_file.Append(framed)) {
    ++m_recordsInFile;
    return true;
  }
  m_lastError = "A reversal journal record could not be written (error " + std::to_string(m_file.LastError()) + ").";
  m_needsRewrite = true;
  return RewriteLocked();
}

bool CReversalJournal::RewriteLocked() {
  std::string content = m_fileHeader;
  for (const auto& [id, entry] : m_entries) {
    std::string plain = EncodeRecord(id, entry.record, entry.inFlight);
    const std::string framed = SealLocked(plain);
    platform::AeadWipe(plain);
    if (framed.empty()) {
      m_lastError = "A reversal journal record could not be sealed.";
      m_needsRewrite = true;
      return false;
    }
    content += framed;
  }
  m_file.Close();
  int error = 0;
  const bool written = platform::ReplaceFileAtomically(m_journalPath, content, 0600, &error);
  if (written && m_file.Open(m_journalPath, 0600)) {
    m_needsRewrite = false;
    m_recordsInFile = m_entries.size();
    return true;
  }
  m_lastError = "The reversal journal could not be rewritten (error " +
                std::to_string(written ? m_file.LastError() : error) + ").";
  m_needsRewrite = true;
  return false;
}
