// The lane's request envelope: header, FS, a type character, STX, and the payload encrypted under
// the lane's session key, whose blob travels as hex between DC1 and DC2 anywhere in the message.
// Load unwraps it, decrypts the payload, and checks the key=value pairs; it never sends anything
// and leaves the verdict in the request state and the error code.
#include <algorithm>
#include <string_view>

#include "core/StringConstants.h"
#include "core/TextHelpers.h"
#include "engine/CmdResponseCodes.h"
#include "engine/Request.h"

namespace {

bool Has(const CRequest::CRequestPairs& pairs, const char* key) { return pairs.count(key) != 0; }

// A missing key and an empty value both give "", so callers that must tell them apart ask Has
// first.
std::string Value(const CRequest::CRequestPairs& pairs, const char* key) {
  auto it = pairs.find(key);
  return it == pairs.end() ? std::string() : it->second;
}

std::string Last(const std::string& text, size_t count) {
  // Returning short text whole also keeps size() - count from wrapping around. With count 12,
  // "INV0000012345" (13 characters) becomes "NV0000012345".
  return text.size() <= count ? text : text.substr(text.size() - count);
}

std::string First(const std::string& text, size_t count) { return text.substr(0, count); }

// The internal code of a request's TranCode word; 0 for any other word.
int InternalCodeOf(const std::string& word) {
  static const struct {
    const char* word;
    int code;
  } table[] = {
      {g_TranCodeIssue, TRAN_ISSUE},
      {g_TranCodeSale, TRAN_SALE},
      {g_TranCodeNoNSFSale, TRAN_NONSF_SALE},
      {g_TranCodeReturn, TRAN_RETURN},
      {g_TranCodeReload, TRAN_RELOAD},
      {g_TranCodeVoidIssue, TRAN_VOID_ISSUE},
      {g_TranCodeVoidSale, TRAN_VOID_SALE},
      {g_TranCodeVoidReturn, TRAN_VOID_RETURN},
      {g_TranCodeVoidReload, TRAN_VOID_RELOAD},
      {g_TranCodeCashOut, TRAN_CASH_OUT},
      {g_TranCodeBalance, TRAN_BALANCE},
  };
  // The comparison is by content, whole word and case-sensitive. A word that matches no entry
  // yields TRAN_NONE, which validation reports as a bad TranCode.
  for (const auto& entry : table)
    if (word == entry.word) return entry.code;
  return TRAN_NONE;
}

bool IsVoid(int code) {
  return code == TRAN_VOID_ISSUE || code == TRAN_VOID_SALE || code == TRAN_VOID_RETURN || code == TRAN_VOID_RELOAD;
}

// The leading decimal integer of a digit string, saturated at the int range.
long long DigitsValue(const std::string& digits) {
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    // The cap at 2^40 leaves room for another multiplication by ten, so a long digit string cannot
    // overflow. The caller only asks whether the amount is above zero.
    value = std::min<long long>(value * 10 + (c - '0'), 1LL << 40);
  }
  return value;
}

}  // namespace

// Expects a new record: several refusals in UnwrapEnvelope just return and rely on the initial
// REQSTATE_ERROR. Unwrapping must come first because it replaces m_strRequest with the decrypted
// text that ParseAndValidate reads.
void CRequest::Load(const std::string& message) {
  m_strRequest = message;
  UnwrapEnvelope();
  ParseAndValidate();
}

void CRequest::UnwrapEnvelope() {
  const std::string message = m_strRequest;
  // The default verdict for every exit that sets no code of its own, such as a missing FS or STX
  // or an unknown type character.
  m_nErrorCode = ERR_UNRECOGNIZED_FORMAT;
  const size_t fs = message.find(FS);
  if (fs == std::string::npos) {
    // Without a usable envelope the whole message becomes the header, so the error reply echoes
    // all of it.
    m_strEnvelopeHeader = message;
    return;
  }
  m_strEnvelopeHeader = message.substr(0, fs);
  if (message.find(STX) == std::string::npos) {
    m_strEnvelopeHeader = message;
    return;
  }
  // At least two characters must follow the FS, which also guarantees that message[fs + 1] exists.
  // The STX search above covers the whole message, so it alone does not prove this.
  if (message.size() - fs - 1 < 2) return;

  switch (message[fs + 1]) {
    case '2': {
      m_nRequestState = REQSTATE_ACCEPTED;
      std::string cut = message;
      // The key may sit after the STX, so it is cut out before the payload is located; otherwise
      // its hex would be taken as part of the payload. Working on a copy leaves the received
      // message intact on failure.
      if (!ExtractSessionKey(cut)) {
        m_nRequestState = REQSTATE_ERROR;
        m_nErrorCode = ERR_DECRYPT_REQUEST;
        return;
      }
      const size_t stx = cut.find(STX);
      const std::string payload = stx == std::string::npos ? std::string() : cut.substr(stx + 1);
      std::string plain;
      if (!DecryptPayload(payload, plain)) {
        m_nRequestState = REQSTATE_ERROR;
        m_nErrorCode = ERR_DECRYPT_REQUEST;
        return;
      }
      // From here on m_strRequest holds clear key=value text, card data included, and
      // GetRequestText returns that.
      m_strRequest = plain;
      return;
    }
    case 'A':
      m_nRequestState = REQSTATE_CANCEL;
      return;
    case '0':
      m_nErrorCode = ERR_CLEAR_TEXT_REQUEST;
      return;
    case '1':
      m_nErrorCode = ERR_OLD_CLIENT;
      return;
    case 'E':
      m_nErrorCode = ERR_WEAK_ENCRYPTION;
      return;
    default:
      return;
  }
}

bool CRequest::ExtractSessionKey(std::string& message) {
  const size_t start = message.find(DC1);
  if (start == std::string::npos) return false;
  const size_t end = message.find(DC2, start + 1);
  if (end == std::string::npos) return false;
  // For "A", DC1, "AB12", DC2, "B" the marks are at 1 and 6: the key is the 4 characters from 2,
  // and erasing 6 characters from 1 leaves "AB". An empty key still returns true here and is
  // refused by DecryptPayload.
  m_strSessionKey = message.substr(start + 1, end - start - 1);
  message.erase(start, end - start + 1);
  return true;
}

bool CRequest::DecryptPayload(const std::string& payloadHex, std::string& plain) {
  // Two hex digits make one byte, so an empty or odd-length key is refused before conversion.
  if (m_strSessionKey.empty() || m_strSessionKey.size() % 2 != 0) return false;
  return requestservices::DecryptWithSessionKey(requestservices::HexToBytes(m_strSessionKey), payloadHex, plain);
}

void CRequest::ParseAndValidate() {
  if (m_nRequestState != REQSTATE_ACCEPTED) return;
  ParseFields();
  // The transaction code carries the verdict, since ParseFields returns nothing.
  // ValidateTransaction sets it as one of its last steps, so any earlier exit leaves TRAN_NONE and
  // the request is refused.
  if (m_nTranCode == TRAN_NONE) m_nRequestState = REQSTATE_ERROR;
}

CRequest::CRequestPairs CRequest::SplitPairs(const std::string& text) {
  CRequestPairs pairs;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(FS, start);
    if (end == std::string::npos) end = text.size();
    const std::string_view pair = std::string_view(text).substr(start, end - start);
    // Only the first '=' separates key from value, so "Track2=1234=2512" gives the value
    // "1234=2512". A piece without '=' is skipped.
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) pairs[std::string(pair.substr(0, eq))] = pair.substr(eq + 1);
    start = end + 1;
  }
  return pairs;
}

void CRequest::ParseFields() {
  const CRequestPairs pairs = SplitPairs(m_strRequest);
  // Each refusal below replaces this code, but an accepted request keeps it. Judge success by the
  // request state, not by the error code.
  m_nErrorCode = ERR_INVALID_COMMAND_FORMAT;
  if (!Has(pairs, g_StreamTStream)) {
    m_nErrorCode = ERR_TSTREAM_MISSING;
    return;
  }
  if (Value(pairs, g_StreamTStream) != g_StreamTransaction) {
    m_nErrorCode = ERR_FIELD_TSTREAM;
    return;
  }
  if (!Has(pairs, g_KeyMerchantID)) {
    m_nErrorCode = ERR_MERCHANT_ID_MISSING;
    return;
  }
  // The order of these steps decides which error a request with several faults reports. Fields
  // stored before a refusal stay in the record.
  if (Has(pairs, g_KeyOperatorID)) m_strOperatorId = Last(Value(pairs, g_KeyOperatorID), 20);
  if (Has(pairs, g_KeyMemo)) m_strMemo = First(Value(pairs, g_KeyMemo), 20);
  if (!Has(pairs, g_KeyTranType)) {
    m_nErrorCode = ERR_FIELD_TRANSACTION_TYPE;
    return;
  }
  if (!Has(pairs, g_KeyInvoiceNo)) {
    m_nErrorCode = ERR_INVOICE_MISSING;
    return;
  }
  m_strInvoiceNo = Last(Value(pairs, g_KeyInvoiceNo), 12);
  if (!Has(pairs, g_KeyRefNo)) {
    m_nErrorCode = ERR_REFNO_MISSING;
    return;
  }
  m_strRefNo = Last(Value(pairs, g_KeyRefNo), 16);
  if (Value(pairs, g_KeyTranType) != g_TranTypePrePaid) {
    m_nErrorCode = ERR_FIELD_TRANSACTION_TYPE;
    return;
  }
  ValidateTransaction(pairs);
}

bool CRequest::ValidateTransaction(const CRequestPairs& pairs) {
  m_bSwiped = false;
  const int code = Has(pairs, g_KeyTranCode) ? InternalCodeOf(Value(pairs, g_KeyTranCode)) : TRAN_NONE;
  if (code == TRAN_NONE) {
    m_nErrorCode = ERR_FIELD_TRANCODE;
    return false;
  }

  std::string card;
  // Track2 wins when both card keys are present, even if its value is empty; the length check
  // below then refuses it.
  if (Has(pairs, g_KeyTrack2)) {
    card = Value(pairs, g_KeyTrack2);
    m_bSwiped = true;
  } else if (Has(pairs, g_KeyAcctNo)) {
    card = Value(pairs, g_KeyAcctNo);
  } else {
    m_nErrorCode = ERR_FIELD_ACCOUNT_NUMBER;
    return false;
  }
  // A keyed card may omit the expiration date, but one that is sent must have exactly four
  // characters. For a swiped card the date comes from the track and this field is ignored.
  if (!m_bSwiped && Has(pairs, g_KeyExpDate) && Value(pairs, g_KeyExpDate).size() != 4) {
    m_nErrorCode = ERR_FIELD_EXPIRATION_DATE;
    return false;
  }
  if (card.size() < 4 || card.size() > 38) {
    m_nErrorCode = ERR_FIELD_ACCOUNT_NUMBER;
    return false;
  }

  if (Has(pairs, g_KeyPurchase)) {
    const std::string purchase = Value(pairs, g_KeyPurchase);
    // A sign has no place in a lane's amount: dropping it would charge "-5.00" as 5.00.
    if (purchase.find('-') != std::string::npos || !IsValidAmount(purchase)) {
      m_nErrorCode = ERR_FIELD_PURCHASE_AMOUNT;
      return false;
    }
    m_strPurchaseAmount = AmountToMinorUnits(purchase);
    m_strAuthorizeAmount = m_strPurchaseAmount;
    // A sale of "0.00" becomes "000", counts as 0 and is refused, while a balance inquiry or
    // cash-out may carry zero.
    if (code != TRAN_BALANCE && code != TRAN_CASH_OUT && DigitsValue(m_strPurchaseAmount) <= 0) {
      m_nErrorCode = ERR_FIELD_AUTH_AMOUNT;
      return false;
    }
  } else if (code != TRAN_BALANCE) {
    // Only a balance inquiry may leave the purchase amount out; a cash-out must send one, even if
    // it is zero.
    m_nErrorCode = ERR_FIELD_PURCHASE_AMOUNT;
    return false;
  } else {
    m_strPurchaseAmount = AmountToMinorUnits("0.00");
    m_strAuthorizeAmount = m_strPurchaseAmount;
  }

  m_strAcctNo = card;
  m_strCardData = card;
  m_strExpDate = m_bSwiped ? std::string() : Value(pairs, g_KeyExpDate);
  if (m_bSwiped) {
    const size_t eq = card.find('=');
    if (eq != std::string::npos) {
      // Track 2 holds the date as YYMM after the '=', and the record keeps MMYY: "=2512" gives
      // "12" + "25", so "1225". With fewer than four characters after the '=' the date stays
      // empty.
      if (card.size() - eq - 1 >= 4) m_strExpDate = card.substr(eq + 3, 2) + card.substr(eq + 1, 2);
      m_strAcctNo = card.substr(0, eq);
    }
  }

  if (IsVoid(code)) {
    if (!Has(pairs, g_KeyAuthCode)) {
      m_nErrorCode = ERR_FIELD_AUTH_CODE;
      return false;
    }
    m_strAuthCode = First(Value(pairs, g_KeyAuthCode), 12);
  }

  // Set after the last check, because a nonzero code is what ParseAndValidate takes as acceptance.
  m_nTranCode = code;
  m_strTranCode = TranCodeName(code);
  m_strCardType = g_TenderPrePaid;
  return true;
}

std::string CRequest::AmountToMinorUnits(const std::string& amount) {
  // Characters are only removed and nothing is scaled, so the two decimals in the text are what
  // make the result minor units: "12.50" gives "1250", and empty text gives "00".
  std::string digits = amount.empty() ? std::string(".00") : amount;
  digits.erase(std::remove_if(digits.begin(), digits.end(), [](char c) { return c == '.' || c == '-' || c == '+'; }),
               digits.end());
  return digits;
}
