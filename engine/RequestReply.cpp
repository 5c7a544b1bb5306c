// The record's reply to its lane: the transaction reply (an RStream document with CmdResponse
// and TranResponse, encrypted under the lane's session key) once the host has answered, or the
// clear error reply of the record's error code. Both go out in a reply frame.
#include "core/Logger.h"
#include "core/StringConstants.h"
#include "core/TextHelpers.h"
#include "engine/CmdResponse.h"
#include "engine/CmdResponseCodes.h"
#include "engine/LogMask.h"
#include "engine/Request.h"

namespace {
constexpr char kInvalidFieldPrefix[] = "Invalid Field - ";
constexpr char kEncryptFailedText[] = "Internal Server Error! Could Not Encrypt Response CALL PROVIDER.";
}  // namespace

std::string CRequest::BuildErrorResponse() {
  std::string text;
  if (m_nErrorCode == ERR_TRANSPORT) {
    // A transport failure has no fixed text; it uses the reason stored with the host data.
    text = m_HostData.strTransportErrorText;
  } else if (!LookupErrorText(m_nErrorCode, text)) {
    // The code is replaced along with the text, so the lane never gets a code that disagrees with
    // its message. The range check below then sees the new code.
    m_nErrorCode = ERR_UNDEFINED;
    text = "Error to be defined.";
  }
  if (m_nErrorCode >= ERR_FIELD_FIRST && m_nErrorCode <= ERR_FIELD_LAST) text = kInvalidFieldPrefix + text;
  // Must precede FinishResponse, which chooses by state: a record still marked accepted would get
  // a transaction reply and the error document would be ignored.
  m_nRequestState = REQSTATE_ERROR;
  CCmdResponse response;
  return FinishResponse(response.Set(m_nErrorCode, "E", text, m_strEnvelopeHeader));
}

std::string CRequest::FinishResponse(const std::string& document) {
  switch (m_nRequestState) {
    case REQSTATE_ACCEPTED: {
      const std::string reply = BuildResponse();
      // The document is logged through LoggedCopy before encryption, since afterwards only hex
      // remains.
      WriteLog(GetLogger(), "Response Built [%s] for %s", LoggedCopy(reply).c_str(), m_strClientId.c_str());
      std::string hex;
      if (EncryptResponse(reply, hex)) {
        m_strResponse = BuildReplyFrame(hex, true);
      } else {
        // The lane is now told of an error although the host may have approved. The flag records
        // that for MustReverseUndeliveredReply, and the state matches the clear reply that is
        // sent.
        m_nRequestState = REQSTATE_ERROR;
        m_HostData.bReplyEncryptFailed = true;
        CCmdResponse response;
        m_strResponse =
            BuildReplyFrame(response.Set(ERR_ENCRYPT_RESPONSE, "E", kEncryptFailedText, m_strEnvelopeHeader), false);
      }
      break;
    }
    case REQSTATE_ERROR:
      m_strResponse = BuildReplyFrame(document, false);
      break;
    default:  // a cancel marker is never answered
      // m_strResponse is left as it was, so a new record returns an empty frame.
      break;
  }
  return m_strResponse;
}

std::string CRequest::BuildResponse() { return BuildResponse(requestservices::ReadMerchantValues().strMerchantId); }

std::string CRequest::BuildResponse(const std::string& merchantId) {
  std::string xml;
  xml.reserve(2048);
  xml += g_XmlDeclarationLine;
  xml += g_RStreamOpenLine;
  CCmdResponse response;
  response.m_strResponseOrigin = "Processor";
  // The lane's verdict depends on bApproved alone: "A" for approved, "D" for declined. The host's
  // text and the echoed header go with it.
  xml += response.SetForFragment(0, m_HostData.bApproved ? "A" : "D", m_HostData.strTextResponse, m_strEnvelopeHeader);
  xml += BuildTranResponse(merchantId);
  xml += g_RStreamCloseLine;
  return xml;
}

std::string CRequest::BuildTranResponse(const std::string& merchantId) {
  const CHostReplyData& host = m_HostData;
  // Leaves out the whole element when its value is empty, so the lane sees no empty tags for data
  // the record lacks. CaptureStatus bypasses this and is always written.
  auto optional = [](std::string& xml, int tabs, const char* name, const std::string& value) {
    if (!value.empty()) AppendXmlValueLine(xml, tabs, name, value);
  };
  // Trailing blanks are padding to drop: "123456  " becomes "123456", and an all-blank code
  // becomes empty, so its element is left out.
  std::string authCode = host.strReplyAuthCode;
  while (!authCode.empty() && authCode.back() == ' ') authCode.pop_back();

  std::string xml;
  xml.reserve(1024);
  xml += "\t<TranResponse>\r\n";
  optional(xml, 2, "MerchantID", merchantId);
  optional(xml, 2, "AcctNo", MaskAccount(m_strAcctNo));
  optional(xml, 2, "ExpDate", MaskExpDate(m_strExpDate));
  optional(xml, 2, "CardType", m_strCardType);
  optional(xml, 2, "TranCode", m_strTranCode);
  optional(xml, 2, "AuthCode", authCode);
  AppendXmlValueLine(xml, 2, "CaptureStatus", host.bCaptured ? "Captured" : "NotCaptured");
  optional(xml, 2, "RefNo", host.strReplyRefNo);
  optional(xml, 2, "VLinkRefNo", host.strVLinkRefNo);
  optional(xml, 2, "InvoiceNo", m_strInvoiceNo);
  optional(xml, 2, "OperatorID", m_strOperatorId);
  optional(xml, 2, "Memo", m_strMemo);
  xml += "\t\t<Amount>\r\n";
  if (!m_strPurchaseAmount.empty()) AppendXmlValueLine(xml, 3, "Purchase", NormalizeAmount(m_strPurchaseAmount));
  if (!m_strAuthorizeAmount.empty()) AppendXmlValueLine(xml, 3, "Authorize", NormalizeAmount(m_strAuthorizeAmount));
  optional(xml, 3, "Balance", host.strBalance);
  xml += "\t\t</Amount>\r\n";
  // The issue currency governs the group: without it, the previous and ending balances and the
  // exchange rate are left out even if they are filled.
  if (!host.strIssueCurrency.empty()) {
    AppendXmlValueLine(xml, 2, "IssueCurrency", host.strIssueCurrency);
    optional(xml, 2, "IssueCurrencyPreviousBalance", host.strIssueCurrencyPreviousBalance);
    optional(xml, 2, "IssueCurrencyEndingBalance", host.strIssueCurrencyEndingBalance);
    optional(xml, 2, "ExchangeRate", host.strExchangeRate);
  }
  xml += "\t</TranResponse>\r\n";
  return xml;
}

bool CRequest::EncryptResponse(const std::string& text, std::string& hexOut) {
  // Applies the same key test as DecryptPayload. A false result makes FinishResponse fall back to
  // the clear error reply.
  if (m_strSessionKey.empty() || m_strSessionKey.size() % 2 != 0) return false;
  return requestservices::EncryptWithSessionKey(requestservices::HexToBytes(m_strSessionKey), text, hexOut);
}

std::string CRequest::MaskAccount(const std::string& account) {
  // Text of up to four characters is returned as it is, which also keeps size() - 4 from wrapping.
  // Longer text keeps its length: "1234567890" becomes "XXXXXX7890".
  if (account.size() <= 4) return account;
  return std::string(account.size() - 4, 'X') + account.substr(account.size() - 4);
}

// An empty date stays empty, so BuildTranResponse omits the element.
std::string CRequest::MaskExpDate(const std::string& expDate) { return std::string(expDate.size(), 'X'); }

bool CRequest::MustReverseUndeliveredReply() const {
  // Meaningful only after FinishResponse, which sets the flag. An approved sale (62) whose
  // encryption failed gives true; a balance inquiry (68) or a declined sale gives false, as no
  // money moved.
  return m_HostData.bReplyEncryptFailed && m_HostData.bApproved && IsFinancial(m_nTranCode);
}
