// CRequest: the transaction record, one lane request from the moment its envelope arrives until
// its reply is delivered or its reversal settles. It is a plain value: it passes between threads
// only as a whole copy (the queues store, hand out and take back copies) and has no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "engine/RequestServices.h"

// Internal transaction codes, selected by the request's TranCode word.
enum : int {
  TRAN_NONE = 0,
  TRAN_REVERSAL = 50,
  TRAN_ISSUE = 60,
  TRAN_VOID_ISSUE = 61,
  TRAN_SALE = 62,
  TRAN_RETURN = 63,
  TRAN_RELOAD = 64,
  TRAN_VOID_SALE = 65,
  TRAN_VOID_RETURN = 66,
  TRAN_VOID_RELOAD = 67,
  TRAN_BALANCE = 68,
  TRAN_NONSF_SALE = 69,
  TRAN_CASH_OUT = 70,
};

// Request state, set while the envelope is unwrapped and validated.
enum : int {
  REQSTATE_ACCEPTED = 0,  // decrypted and validated
  REQSTATE_CANCEL = 1,    // a type 'A' cancel marker, queued unparsed
  REQSTATE_ERROR = 2,     // a new record, or any failure of unwrapping or validation
};

// Transaction status: the hand-over between the session, the workers and the reversal worker.
enum : int {
  TRANSTATUS_NONE = 0,
  TRANSTATUS_NEW = 1,
  TRANSTATUS_SENT = 2,
  TRANSTATUS_CANCELLED = 3,
  TRANSTATUS_FAILED = 4,
  TRANSTATUS_NOT_DISPATCHED = 5,
  TRANSTATUS_FINISHED = 6,
  TRANSTATUS_REPLY_READY = 7,
  TRANSTATUS_WAIT_DIAL = 8,
  TRANSTATUS_DIAL_FAILED = 9,
  TRANSTATUS_DIAL_REPLY = 10,
  TRANSTATUS_DIAL_EXCHANGE_FAILED = 11,
};

// The host exchange: the host message and everything the host's reply filled in.
struct CHostReplyData {
  bool bApproved = false;                       // the host answered with response code "00"
  bool bCaptured = false;                       // set and cleared with bApproved; the reply's CaptureStatus
  std::string strHostRequest;                   // the ValueLink host message
  std::string strRawHostReply;                  // as received, stored by the exchanging worker
  std::string strReplyAuthCode;                 // host field 38 of an approved reply
  std::string strReplyRefNo;                    // first 12 characters of field 70 + "****"
  std::string strVLinkRefNo;                    // field 70, all but the last four as '*'
  std::string strTransportErrorText;            // why a host exchange failed (error 4003)
  std::string strTextResponse;                  // host response text of a declined reply
  std::string strBalance;                       // field 76 as an amount
  std::string strIssueCurrency;                 // currency of the card's issue
  std::string strIssueCurrencyPreviousBalance;  // field 80 as an amount
  std::string strIssueCurrencyEndingBalance;    // field 81 as an amount
  std::string strExchangeRate;                  // field E9 as received
  // The transaction reply could not be encrypted and the lane got the clear 4020 error instead.
  bool bReplyEncryptFailed = false;

  // Empties the reply fields: both flags and every text but the host request.
  void ClearReplyFields();
};

class CRequest {
public:
  CRequest() = default;
  virtual ~CRequest() = default;
  CRequest(const CRequest&) = default;
  CRequest& operator=(const CRequest&) = default;

  std::string GetClientId() const { return m_strClientId; }
  std::string GetResponseText() const { return m_strResponse; }
  std::string GetRequestText() const { return m_strRequest; }

  // The TranCode word of an internal code 60 to 70; "INVALID" for any other code.
  static std::string TranCodeName(int tranCode);
  // Codes 60 to 67, 69 and 70: the transactions that move money and are reversed.
  static bool IsFinancial(int tranCode);
  // A decimal text read like the C library's atoi (leading blanks, a sign, digits; 0 when none),
  // saturated at the int range.
  static int ReadDecimal(const std::string& text);
  // The ValueLink message type of an internal code ("0400" for a code without its own).
  static std::string MessageTypeOf(int tranCode);

  // --- Request envelope and validation ---
  // Unwraps, decrypts, parses and validates one lane message (without its ETX). Afterwards the
  // request state is 0 (accepted), 1 (cancel marker) or 2 (refused; the error code says why).
  void Load(const std::string& message);
  void UnwrapEnvelope();
  // Cuts DC1 key-hex DC2 out of the message into the session key text; false without one.
  bool ExtractSessionKey(std::string& message);
  bool DecryptPayload(const std::string& payloadHex, std::string& plain);
  void ParseAndValidate();
  void ParseFields();
  using CRequestPairs = std::map<std::string, std::string>;
  bool ValidateTransaction(const CRequestPairs& pairs);
  // The amount text without '.', '-' and '+'; "" counts as ".00".
  static std::string AmountToMinorUnits(const std::string& amount);
  // Splits FS-separated key=value text; a later pair replaces an earlier one.
  static CRequestPairs SplitPairs(const std::string& text);

  // --- ValueLink host message ---
  // Builds the host request from one copy of the current merchant parameters (or the given
  // ones); stores the time and date sent, which a reversal repeats. Always true.
  bool CreateHostMessage();
  bool BuildHostRequest();
  bool BuildHostRequest(const CMerchantValues& params);

  // --- Host reply ---
  // Reads the raw host reply into the record and builds the lane's framed reply.
  void ParseHostResponse();
  using CHostFields = std::map<int, std::string>;
  static bool GetHostField(const CHostFields& fields, int first, int last, const std::string& code, size_t codeLength,
                           std::string& value);
  // "%02d:%s" of the code and its text.
  static std::string HostResponseText(int responseCode);

  // --- Lane replies ---
  // The clear error reply of the error code (8888 for a code without a text), left in the
  // framed reply; the request state becomes 2.
  std::string BuildErrorResponse();
  // Frames the reply by request state: 0 the transaction reply, logged and encrypted (the clear
  // 4020 reply when it cannot be encrypted), 2 the given document in clear, 1 nothing.
  std::string FinishResponse(const std::string& document);
  // The RStream transaction reply; the merchant id from the current parameters or as given.
  std::string BuildResponse();
  std::string BuildResponse(const std::string& merchantId);
  std::string BuildTranResponse(const std::string& merchantId);
  // Encrypts under the session key into upper-case hex; false for an unusable key.
  bool EncryptResponse(const std::string& text, std::string& hexOut);
  static std::string MaskAccount(const std::string& account);
  static std::string MaskExpDate(const std::string& expDate);
  // True when the host approved a financial transaction whose reply could not be encrypted:
  // money moved while the lane was told "error", so the session must reverse it.
  bool MustReverseUndeliveredReply() const;

  // Request and envelope fields.
  std::string m_strSessionKey;            // hex of the lane's session-key blob (between DC1 and DC2)
  std::string m_strEnvelopeHeader;        // text before the first FS; echoed as UserTraceData
  std::string m_strRequest;               // the message, then the decrypted key=value text
  std::string m_strResponse;              // the reply frame ready for the lane
  int m_nErrorCode = 1000;                // the last failure's code
  int m_nTranCode = TRAN_NONE;            // internal transaction code
  int m_nReversedTranCode = 0;            // in a reversal: the reversed transaction's code
  std::string m_strHostTime;              // "hhmmss" written into the host message
  std::string m_strHostDate;              // "MMDDYYYY" written into the host message
  std::string m_strTranCode = "INVALID";  // the TranCode word; "Reversal" in a reversal
  int m_nStatus = TRANSTATUS_NONE;
  int m_nRequestState = REQSTATE_ERROR;
  std::string m_strAuthCode;   // request AuthCode, first 12 characters (voids)
  std::string m_strRefNo;      // request RefNo, last 16 characters
  std::string m_strInvoiceNo;  // request InvoiceNo, last 12 characters
  std::string m_strClientId;   // "%s:%04d": lane address and socket number

  // Card fields.
  std::string m_strAcctNo;    // AcctNo, or Track2 before the first '='
  std::string m_strExpDate;   // four characters, or empty
  std::string m_strCardData;  // Track2 (swiped) or AcctNo (keyed) as received
  std::string m_strCardType;  // "PrePaid" once validated

  // Amount fields (minor units as digit strings).
  std::string m_strAuthorizeAmount;
  std::string m_strPurchaseAmount;
  bool m_bSwiped = false;  // the request carried Track2

  // Operator fields.
  std::string m_strOperatorId;  // last 20 characters
  std::string m_strMemo;        // first 20 characters

  CHostReplyData m_HostData;

  // Bookkeeping.
  int m_nQueueId = -1;                // stamped by CTranQueue::Add (1 to 999999)
  uint32_t m_nReversalAttempts = 0;   // how often queued as a reversal
  int m_nDialRetry = 0;               // one more dial attempt allowed
  uint64_t m_nPendingReversalId = 0;  // the transaction's pending row in the reversal store (0: none)
};
