/*
 * Empties what a host answer left in a record, turns internal transaction codes into their words,
 * tells which codes move money, and reads decimal text. Validation stores the word from
 * TranCodeName, and the check for an undeliverable reply relies on IsFinancial.
 */
#include "engine/Request.h"

#include "core/StringConstants.h"

// strHostRequest is left alone, so the message that was sent survives the reset.
void CHostReplyData::ClearReplyFields() {
  bApproved = false;
  bCaptured = false;
  strRawHostReply.clear();
  strReplyAuthCode.clear();
  strReplyRefNo.clear();
  strVLinkRefNo.clear();
  strTransportErrorText.clear();
  strTextResponse.clear();
  strBalance.clear();
  strIssueCurrency.clear();
  strIssueCurrencyPreviousBalance.clear();
  strIssueCurrencyEndingBalance.clear();
  strExchangeRate.clear();
  bReplyEncryptFailed = false;
}

std::string CRequest::TranCodeName(int tranCode) {
  switch (tranCode) {
    case TRAN_ISSUE:
      return g_TranCodeIssue;
    case TRAN_VOID_ISSUE:
      return g_TranCodeVoidIssue;
    case TRAN_SALE:
      return g_TranCodeSale;
    case TRAN_RETURN:
      return g_TranCodeReturn;
    case TRAN_RELOAD:
      return g_TranCodeReload;
    case TRAN_VOID_SALE:
      return g_TranCodeVoidSale;
    case TRAN_VOID_RETURN:
      return g_TranCodeVoidReturn;
    case TRAN_VOID_RELOAD:
      return g_TranCodeVoidReload;
    case TRAN_BALANCE:
      return g_TranCodeBalance;
    case TRAN_NONSF_SALE:
      return g_TranCodeNoNSFSale;
    case TRAN_CASH_OUT:
      return g_TranCodeCashOut;
    default:
      return "INVALID";
  }
}

bool CRequest::IsFinancial(int tranCode) {
  // The range test depends on the enum's order: 60 to 67 are contiguous, and TRAN_BALANCE (68)
  // falls between the two ranges and is left out.
  return (tranCode >= TRAN_ISSUE && tranCode <= TRAN_VOID_RELOAD) || tranCode == TRAN_NONSF_SALE ||
         tranCode == TRAN_CASH_OUT;
}

int CRequest::ReadDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping inside the loop keeps the next value * 10 far from overflow. The limit is one above
    // the largest int so that "-2147483648" still comes out exactly; line-up with the positive
    // range follows after the sign is applied.
    if (value > 2147483648LL) value = 2147483648LL;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) value = 2147483647LL;
  return static_cast<int>(value);
}
