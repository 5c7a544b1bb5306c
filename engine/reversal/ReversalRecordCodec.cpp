/*
 * Turns a CRequest into a flat run of tagged fields and back. One visitor holds the list of fields
 * and tags, and both the writer and the reader are run over it, so the two directions stay in
 * step. Encoding appends the fields in list order; decoding first splits the bytes into a map by
 * tag, then the reader looks up each listed tag, so the order of fields in the input does not
 * matter.
 */
#include "engine/reversal/ReversalRecordCodec.h"

#include <map>

namespace reversals {

namespace {

// Every field of the record, each with its tag. New fields take new tags; tags are never
// reused. The pending-reversal id is not here: a stored record's id is its row's.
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
    PutLE(out, tag, 2);
    PutLE(out, value.size(), 4);
    out += value;
  }
  void operator()(uint16_t tag, const std::string& v) { Put(tag, v); }
  void operator()(uint16_t tag, int v) {
    std::string b;
    // Goes through uint32_t, so -1 is stored as FF FF FF FF and the reader's casts bring back -1.
    PutLE(b, static_cast<uint32_t>(v), 4);
    Put(tag, b);
  }
  void operator()(uint16_t tag, uint32_t v) {
    std::string b;
    PutLE(b, v, 4);
    Put(tag, b);
  }
  void operator()(uint16_t tag, bool v) { Put(tag, std::string(1, v ? '\1' : '\0')); }
};

struct CFieldReader {
  const std::map<uint16_t, std::string>& values;
  bool ok = true;
  // A size of 0 accepts any length. An absent tag is no error, but a wrong length clears ok and
  // leaves that field as it was while the visit goes on.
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

}  // namespace

// Lowest byte first: 300 in 2 bytes becomes 2C 01. Bits above the given width are dropped.
void PutLE(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Does not check the range: the caller makes sure that at + bytes lies within the input.
uint64_t GetLE(const std::string& in, size_t at, size_t bytes) {
  uint64_t v = 0;
  // Without the unsigned char cast, a byte of 0x80 or more could be sign-extended and set the
  // higher bits too.
  for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

std::string EncodeRecordFields(const CRequest& record) {
  std::string out;
  // The visitor takes a non-const record because the reader assigns through it, hence the copy.
  CRequest copy = record;
  VisitFields(copy, CFieldWriter{out});
  return out;
}

bool DecodeRecordFields(const std::string& in, size_t at, CRequest& record) {
  std::map<uint16_t, std::string> values;
  while (at < in.size()) {
    if (in.size() - at < 6) return false;
    const uint16_t tag = static_cast<uint16_t>(GetLE(in, at, 2));
    const uint64_t size = GetLE(in, at + 2, 4);
    at += 6;
    // The header check above keeps at within the input, so this subtraction cannot wrap.
    if (in.size() - at < size) return false;
    // A repeated tag overwrites the earlier value, so the last one counts.
    values[tag] = in.substr(at, size);
    at += size;
  }
  CFieldReader reader{values};
  VisitFields(record, reader);
  // A wrong field length shows only here, when other fields may already be assigned; a truncated
  // input returns before the record is touched.
  return reader.ok;
}

}  // namespace reversals
