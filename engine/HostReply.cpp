// The ValueLink host's reply: FS-separated fields, each a two-character field code and its value,
// read into the record (outcome, authorisation, balances, issue currency), after which the lane's
// reply is built. No reply content makes the reading fail.
#include <cstdio>

#include "core/TextHelpers.h"
#include "engine/Request.h"

namespace {

// Numbers without a case, such as 13 and 14, share the default text.
const char* ResponseCodeText(int code) {
  switch (code) {
    case 1:
      return "INSUFFICIENT FUNDS";
    case 2:
      return "ACCOUNT CLOSED";
    case 3:
      return "UNKNOWN ACCOUNT";
    case 4:
      return "INACTIVE ACCOUNT";
    case 5:
      return "EXPIRED CARD";
    case 6:
      return "INVALID TRAN CODE";
    case 7:
      return "INVALID MERCHANT";
    case 8:
      return "ALREADY ACTIVE";
    case 9:
      return "SYSTEM ERROR";
    case 10:
      return "LOST/STOLEN CARD";
    case 11:
      return "NOT LOST/STOLEN";
    case 12:
      return "INVALID TRANSACTION FORMAT";
    case 15:
      return "BAD MAG STRIPE";
    case 16:
      return "INCORRECT LOCATION";
    case 17:
      return "MAX BAL EXCEEDED";
    case 18:
      return "INVALID AMOUNT";
    case 19:
      return "INVALID CLERK";
    case 20:
      return "INVALID PASSWORD";
    case 21:
      return "INVALID NEW PASSWORD";
    case 22:
      return "EXCEEDED ACCOUNT RELOAD";
    case 23:
      return "PASSWORD RETRY EXCEEDED";
    case 26:
      return "INCORRECT TRANSACTION VERSION";
    case 27:
      return "REQUEST NOT PERMITTED BY THIS ACCOUNT";
    case 28:
      return "REQUEST NOT PERMITTED BY THIS MERCHANT";
    case 29:
      return "BAD REPLAY DATE";
    case 30:
      return "BAD CHECKSUM";
    case 31:
      return "BAL NOT AVAIL";
    case 32:
      return "ACCOUNT LOCKED";
    case 33:
      return "NO PREVIOUS TRANSACTION";
    case 34:
      return "ALREADY REVERSED";
    case 35:
      return "GENERIC DENIAL";
    case 36:
      return "BAD AUTH CODE";
    case 37:
      return "TOO MANY TRANSACTIONS REQUESTED";
    case 38:
      return "NO TRANSACTIONS AVAIL";
    case 39:
      return "NO TRANSACTION HISTORY";
    case 40:
      return "NEW PASSWORD REQUIRED";
    case 41:
      return "INVALID STATUS CHANGE";
    case 42:
      return "VOID AFTER ACCOUNT ACTIVITY";
    case 43:
      return "NO PHONE SERVICE";
    case 44:
      return "INTERNET ACCESS DISABLED";
    case 45:
      return "BAD EAN";
    case 46:
      return "BAD MERCHANT KEY";
    case 47:
      return "PROMO NO MATCH";
    case 48:
      return "INVALID TRAN SOURCE";
    case 49:
      return "ACCOUNT ALREADY LINKED";
    case 50:
      return "ACCOUNT NOT IN INACTIVE STATE";
    case 54:
      return "CURRENCY CONVERSION FLAG SET BUT INTERNATIONAL FLAG NOT SET";
    case 55:
      return "INVALID CURRENCY";
    case 56:
      return "REQUEST NOT INTERNATIONAL";
    case 57:
      return "CURRENCY CONVERSION ERROR";
    case 71:
      return "FRAUD COUNT EXCEEDED";
    default:
      return "UNKNOWN RESPONSE CODE";
  }
}

// Codes are compared as text, so the leading zero of "036" counts; an unlisted code is returned
// unchanged.
std::string IssueCurrencyName(const std::string& code) {
  if (code == "124") return "CAD";
  if (code == "840") return "USD";
  if (code == "036") return "AUSD";
  if (code == "826") return "GBP";
  if (code == "978") return "EUR";
  return code;
}

// Numbers the fields from 1; FS or ETX ends a field (an empty one included), and '<' and '>'
// become blanks in the fields and in the raw reply.
CRequest::CHostFields SplitHostReply(std::string& raw) {
  CRequest::CHostFields fields;
  std::string current;
  int number = 1;
  // Taken by reference so that the blanks also replace the angle brackets in the caller's raw
  // reply.
  for (char& c : raw) {
    if (c == FS || c == ETX) {
      fields[number++] = current;
      current.clear();
      continue;
    }
    if (c == '<' || c == '>') c = ' ';
    current += c;
  }
  // Text after the last separator still counts as a field, so a reply without a closing ETX loses
  // nothing.
  if (!current.empty()) fields[number] = current;
  return fields;
}

}  // namespace

std::string CRequest::HostResponseText(int responseCode) {
  // The longest text is 59 characters, so it fits with any number before it. Code 1 gives
  // "01:INSUFFICIENT FUNDS".
  char text[96];
  std::snprintf(text, sizeof text, "%02d:%s", responseCode, ResponseCodeText(responseCode));
  return text;
}

// The lowest-numbered match wins: code "76" finds "761250" and gives "1250". A field holding only
// its code returns true with "", so the result, not the value, tells absent from empty.
bool CRequest::GetHostField(const CHostFields& fields, int first, int last, const std::string& code, size_t codeLength,
                            std::string& value) {
  value.clear();
  const std::string prefix = code.substr(0, codeLength);
  for (auto it = fields.lower_bound(first); it != fields.end() && it->first <= last; ++it) {
    const std::string& field = it->second;
    // The last test keeps a code shorter than codeLength from matching, since substr then gives a
    // shorter prefix.
    if (field.size() >= codeLength && field.compare(0, codeLength, prefix) == 0 && prefix.size() == codeLength) {
      value = field.substr(codeLength);
      return true;
    }
  }
  return false;
}

void CRequest::ParseHostResponse() {
  CHostReplyData& host = m_HostData;
  // Both flags are cleared first, so an outcome from an earlier reply cannot survive a decline.
  host.bApproved = false;
  host.bCaptured = false;
  const CHostFields fields = SplitHostReply(host.strRawHostReply);
  // The highest field number, used as the upper search limit. An empty map has no last element to
  // read; its 0 makes every search find nothing.
  const int count = fields.empty() ? 0 : fields.rbegin()->first;
  auto field = [&](const char* code) {
    std::string value;
    GetHostField(fields, 1, count, code, 2, value);
    return value;
  };

  std::string responseCode;
  // Only a present field 39 with exactly "00" approves; a missing one is treated as a decline.
  if (GetHostField(fields, 1, count, "39", 2, responseCode) && responseCode == "00") {
    host.bApproved = true;
    host.bCaptured = true;
    host.strReplyAuthCode = field("38");
    // The two references hide opposite ends of the account. For "1234567890123456", strVLinkRefNo
    // becomes "************3456" and strReplyRefNo "123456789012****". The length test keeps
    // size() - 4 from wrapping below zero.
    const std::string account = field("70");
    host.strVLinkRefNo =
        account.size() <= 4 ? account : std::string(account.size() - 4, '*') + account.substr(account.size() - 4);
    host.strReplyRefNo = account.substr(0, 12) + "****";
  }
  // An approval leaves the response text alone here.
  if (!host.bApproved) host.strTextResponse = HostResponseText(ReadDecimal(responseCode));

  // A reply without field 76 gives "0.00", because NormalizeAmount pads an empty text with zeros.
  host.strBalance = NormalizeAmount(field("76"));

  // For these three transactions the amount comes from the reply and replaces the requested one;
  // for the others it stays as it was.
  if (m_nTranCode == TRAN_BALANCE) {
    m_strAuthorizeAmount = "0";
  } else if (m_nTranCode == TRAN_NONSF_SALE || m_nTranCode == TRAN_CASH_OUT) {
    // The difference is kept to 32 bits, as the amount fields are.
    const int64_t taken = static_cast<int64_t>(ReadDecimal(field("75"))) - ReadDecimal(field("76"));
    // With 5000 in field 75 and 1250 in field 76 this stores "3750", without a point. Subtracting
    // in 64 bits avoids signed overflow, and the cast through unsigned then keeps the low 32 bits.
    m_strAuthorizeAmount = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(taken)));
  }

  const std::string currency = field("BC");
  // Without field BC the issue-currency values are not touched, not even if fields 80, 81 or E9
  // are present.
  if (!currency.empty()) {
    host.strIssueCurrency = IssueCurrencyName(currency);
    host.strIssueCurrencyPreviousBalance = NormalizeAmount(field("80"));
    host.strIssueCurrencyEndingBalance = NormalizeAmount(field("81"));
    host.strExchangeRate = field("E9");
  }

  // Comes last, so that the outcome, amount and balances are already in the record when the lane's
  // reply is made.
  FinishResponse(std::string());
}
