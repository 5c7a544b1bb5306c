// The ValueLink host message: "SV." and the merchant id, then FS-separated fields, each a
// two-character field code and its value. Built from the record and one copy of the merchant
// parameters at every dispatch; a reversal repeats the time and date of the reversed message.
#include <cstdio>

#include "core/StringConstants.h"
#include "core/TextHelpers.h"
#include "engine/Request.h"
#include "platform/Clock.h"

namespace {

// The currency field of a merchant currency index.
const char* CurrencyField(int index) {
  // The index is a setting from 1 to 5, not a currency code: 4 gives field C0 with the value 826.
  // Any other index falls back to 840.
  switch (index) {
    case 1:
      return "C0124";
    case 2:
      return "C00";
    case 3:
      return "C0036";
    case 4:
      return "C0826";
    case 5:
      return "C0978";
    default:
      return "C0840";
  }
}

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The separator follows the value, so the next field can be added directly; the surplus one at the
// end is removed once the message is complete.
void AddField(std::string& message, const char* code, const std::string& value) {
  message += code;
  message += value;
  message += FS;
}

}  // namespace

// Also names the original type inside a reversal. TRAN_BALANCE has no case of its own and takes
// the default.
std::string CRequest::MessageTypeOf(int tranCode) {
  switch (tranCode) {
    case TRAN_ISSUE:
      return g_HostMsg0100;
    case TRAN_VOID_ISSUE:
      return g_HostMsg0802;
    case TRAN_SALE:
      return g_HostMsg0200;
    case TRAN_RETURN:
    case TRAN_RELOAD:
      return g_HostMsg0300;
    case TRAN_VOID_SALE:
      return g_HostMsg0800;
    case TRAN_VOID_RETURN:
    case TRAN_VOID_RELOAD:
      return g_HostMsg0801;
    case TRAN_NONSF_SALE:
      return g_HostMsg0202;
    case TRAN_CASH_OUT:
      return g_HostMsg0600;
    case TRAN_REVERSAL:
      return g_HostMsg0704;
    default:
      return g_HostMsg0400;
  }
}

bool CRequest::CreateHostMessage() { return BuildHostRequest(); }

bool CRequest::BuildHostRequest() { return BuildHostRequest(requestservices::ReadMerchantValues()); }

bool CRequest::BuildHostRequest(const CMerchantValues& params) {
  std::string message = g_HostMsgSV;
  message += params.strMerchantId;
  message += FS;
  AddField(message, "40", MessageTypeOf(m_nTranCode));

  const platform::SystemTime now = platform::GetLocalTimeFields();
  // The transaction whose amount rules apply. For a reversal it is the reversed one, so reversing
  // an issue sends the reference number and amount as the issue did, while field 40 still says
  // reversal.
  int code = m_nTranCode;
  if (m_nTranCode == TRAN_REVERSAL) {
    code = m_nReversedTranCode;
  } else {
    char time[16], date[16];
    // 9:05:07 gives "090507", and 4 March 2024 gives "03042024". Both are kept in the record,
    // where a later reversal finds them.
    std::snprintf(time, sizeof time, "%02d%02d%02d", now.hour, now.minute, now.second);
    std::snprintf(date, sizeof date, "%02d%02d%04d", now.month, now.day, now.year);
    m_strHostTime = time;
    m_strHostDate = date;
  }
  AddField(message, "12", m_strHostTime);
  AddField(message, "13", m_strHostDate);
  AddField(message, m_bSwiped ? "35" : "70", m_bSwiped ? m_strCardData : m_strAcctNo);
  AddField(message, "42", params.strMerchantId + params.strTerminalId);
  AddField(message, "44", params.strAltMerchantId);

  std::string operatorId =
      m_strOperatorId.size() > 8 ? m_strOperatorId.substr(m_strOperatorId.size() - 8) : m_strOperatorId;
  // Field 62 is exactly eight characters: "1234567890" was cut to its last eight, "34567890", and
  // "42" gets six blanks.
  operatorId.resize(8, ' ');
  AddField(message, "62", operatorId);

  // The empty test is needed because IsAllDigits accepts "". Longer numbers keep their last 17
  // digits.
  if (!m_strInvoiceNo.empty() && IsAllDigits(m_strInvoiceNo))
    AddField(message, "15",
             m_strInvoiceNo.size() > 17 ? m_strInvoiceNo.substr(m_strInvoiceNo.size() - 17) : m_strInvoiceNo);

  if (code == TRAN_ISSUE) {
    std::string refNo;
    for (char c : m_strRefNo)
      if (IsAsciiAlnum(c)) refNo += c;
    if (!refNo.empty()) AddField(message, "08", refNo);
    AddField(message, "04", m_strAuthorizeAmount);
  } else if (code != TRAN_BALANCE && code != TRAN_CASH_OUT) {
    AddField(message, "04", m_strAuthorizeAmount);
  }

  // The value is already part of the text CurrencyField returns, hence the empty one here.
  AddField(message, CurrencyField(ReadDecimal(params.strCurrency)), "");

  if (m_nTranCode == TRAN_REVERSAL) {
    message += "F6";
    // The range test depends on the numeric order of the TRAN_ constants. Outside it, or for a
    // balance, F6 goes out without a type.
    if (m_nReversedTranCode >= TRAN_ISSUE && m_nReversedTranCode <= TRAN_CASH_OUT &&
        m_nReversedTranCode != TRAN_BALANCE)
      message += MessageTypeOf(m_nReversedTranCode);
  }

  while (!message.empty() && message.back() == FS) message.pop_back();
  m_HostData.strHostRequest = message;
  return true;
}
