// The lane's reply documents: the CmdResponse block, the error replies and their codes, the
// transaction reply, its logged copy and the clear 4020 reply when it cannot be encrypted.
#include <gtest/gtest.h>

#include <string>

#include "core/TextHelpers.h"
#include "engine/CmdResponse.h"
#include "engine/CmdResponseCodes.h"
#include "engine/LogMask.h"
#include "engine/Request.h"
#include "tests/support/TempFolder.h"

namespace {

// Checks what a CRequest sends back to the lane, mostly by comparing whole strings, so tabs, CRLFs
// and element order count. CmdDocument spells out an expected CmdResponse document, Clear puts it
// in an unencrypted frame, and AnsweredSale supplies a record as it stands once the host has
// replied. The tests start with CCmdResponse alone, go on to the error and transaction documents a
// CRequest builds from its own and its m_HostData fields, and end with FinishResponse, which
// frames a document or falls back to the 4020 reply.
std::string Clear(const std::string& body) { return BuildReplyFrame(body, false); }

// Puts its arguments in as they are, without escaping. A caller that expects escaped output must
// pass the escaped form, such as "&lt;LANE&amp;7&gt;", otherwise the comparison would not show
// whether the code under test escapes.
std::string CmdDocument(const std::string& origin, const std::string& code, const std::string& status,
                        const std::string& text, const std::string& trace) {
  return "<?xml version=\"1.0\"?>\r\n<RStream>\r\n\t<CmdResponse>\r\n\t\t<ResponseOrigin>" + origin +
         "</ResponseOrigin>\r\n\t\t<QVTXReturnCode>" + code + "</QVTXReturnCode>\r\n\t\t<CmdStatus>" + status +
         "</CmdStatus>\r\n\t\t<TextResponse>" + text + "</TextResponse>\r\n\t\t<UserTraceData>" + trace +
         "</UserTraceData>\r\n\t</CmdResponse>\r\n</RStream>\r\n";
}

// A keyed sale the host has answered.
CRequest AnsweredSale(bool approved) {
  CRequest r;
  r.m_nRequestState = REQSTATE_ACCEPTED;
  r.m_strEnvelopeHeader = "LANE01";
  r.m_nTranCode = TRAN_SALE;
  r.m_strTranCode = "Sale";
  r.m_strCardType = "PrePaid";
  r.m_strAcctNo = "6006491234567890";
  r.m_strExpDate = "1225";
  r.m_strInvoiceNo = "1001";
  r.m_strOperatorId = "OP1";
  r.m_strMemo = "Thanks";
  // Amounts are held as digits without a decimal point. "1234" appears in the reply as 12.34.
  r.m_strPurchaseAmount = r.m_strAuthorizeAmount = "1234";
  r.m_strClientId = "127.0.0.1:0007";
  // Captured follows approved, which gives Captured or NotCaptured in the reply's CaptureStatus.
  r.m_HostData.bApproved = r.m_HostData.bCaptured = approved;
  if (approved) {
    // The two trailing blanks are deliberate input: the approved document must show AB12 without
    // them.
    r.m_HostData.strReplyAuthCode = "AB12  ";
    // The two references show complementary parts of the account number: the first twelve digits
    // here, the last four in strVLinkRefNo.
    r.m_HostData.strReplyRefNo = "600649123456****";
    r.m_HostData.strVLinkRefNo = "************7890";
  } else {
    // A decline carries only its text. The auth code and both references stay empty, so their
    // elements must be missing from the declined document.
    r.m_HostData.strTextResponse = "05:EXPIRED CARD";
  }
  // Set for approvals and declines alike; a test that wants no Balance element has to clear it.
  r.m_HostData.strBalance = "15.00";
  return r;
}

}  // namespace

TEST(CmdResponse, DefaultsAndStatusLetters) {
  CCmdResponse empty;
  // An untouched CCmdResponse already describes a failure, so a block that nobody filled in cannot
  // read as an approval.
  EXPECT_EQ(empty.BuildDocument(), CmdDocument("Server", "999999", "Error", "Unknown Error", ""));

  struct Case {
    const char* letter;
    const char* status;
  } cases[] = {{"A", "Approved"}, {"D", "Declined"}, {"S", "Success"}, {"E", "Error"},
               {"a", "Error"},    {"", "Error"},     {"AA", "Error"},  {"X", "Error"}};
  // Only the exact capital letters A, D and S give a status other than Error. Lower case, an empty
  // string, a doubled letter and an unknown letter all end as Error.
  for (const auto& c : cases) {
    // A new object for each case keeps a status set by one letter from carrying over into the
    // next.
    CCmdResponse response;
    // The return code is padded with zeros to six digits, so 7 becomes 000007.
    EXPECT_EQ(response.Set(7, c.letter, "Text", "Trace"), CmdDocument("Server", "000007", c.status, "Text", "Trace"))
        << c.letter;
  }

  CCmdResponse fragment;
  // The origin is not an argument of the Set calls. It is a field that replaces the default
  // "Server" and has to be set beforehand.
  fragment.m_strResponseOrigin = "Processor";
  // The fragment form leaves out the XML declaration and the RStream element but keeps the one-tab
  // indent, so the block can stand inside a larger document, as it does ahead of TranResponse in
  // the transaction reply.
  EXPECT_EQ(fragment.SetForFragment(0, "S", "Login Verified.", "T"),
            "\t<CmdResponse>\r\n\t\t<ResponseOrigin>Processor</ResponseOrigin>\r\n\t\t<QVTXReturnCode>000000</"
            "QVTXReturnCode>\r\n\t\t<CmdStatus>Success</CmdStatus>\r\n\t\t<TextResponse>Login "
            "Verified.</TextResponse>\r\n\t\t<UserTraceData>T</UserTraceData>\r\n\t</CmdResponse>\r\n");
}

TEST(CmdResponse, ValuesAreEscaped) {
  CCmdResponse response;
  // The trace value tries to close its own element and add a second CmdStatus. Once escaped it
  // stays plain text inside UserTraceData.
  EXPECT_EQ(response.Set(1, "E", "a<b>&\"c'", "</UserTraceData><CmdStatus>Approved</CmdStatus>"),
            CmdDocument("Server", "000001", "Error", "a&lt;b&gt;&amp;&quot;c&apos;",
                        "&lt;/UserTraceData&gt;&lt;CmdStatus&gt;Approved&lt;/CmdStatus&gt;"));
  // The literal is split after \x11 because a hex escape takes every hex digit that follows;
  // unsplit, the A and B would become part of the escape. Control characters pass through
  // unchanged.
  EXPECT_EQ(XmlEscape("plain text 12.34 \x11"
                      "AB\x12"),
            "plain text 12.34 \x11"
            "AB\x12");
  // The explicit lengths keep the NUL from ending the strings early. Four characters go in and
  // eight come out, because the single & grows to the five characters of &amp;.
  EXPECT_EQ(XmlEscape(std::string("a\0&b", 4)), std::string("a\0&amp;b", 8)) << "a NUL is an ordinary character";
}

// Pins each listed code to its six-digit form and text. A code without a row is not echoed: 1000,
// 0 and -1 are all reported as 008888 with the same general text.
TEST(ErrorReplies, EveryCodeAndItsText) {
  struct Case {
    int code;
    const char* returnCode;
    // The text as it stands in the finished document, so already escaped (Driver&apos;s) and with
    // any trailing blank, as in the text of 1004.
    const char* text;
  } cases[] = {
      {100, "000100", "Card Type Not Accepted"},
      {1001, "001001", "General Failure."},
      {1003, "001003", "Invalid Command Format."},
      {1004, "001004", "Insufficient Fields "},
      {1006, "001006", "ValueLink API Not Initialized."},
      {1007, "001007", "Timeout on Response"},
      {1010, "001010", "User Abort."},
      {1011, "001011", "Empty command string."},
      {1500, "001500", "Database Error."},
      {4001, "004001", "ValueLink Response Length Error(too short)."},
      {4002, "004002", "Unable to parse response from ValueLink(Tran Type not distinguishable)."},
      {4004, "004004", "Weak Encryption Request NOT supported."},
      {4005, "004005", "Clear Text Request NOT supported."},
      {4006, "004006", "Old Client NOT Supported"},
      {4010, "004010", "Unrecognized Request Format."},
      {4011, "004011", "Error occured while decrypting request."},
      {4012, "004012", "Debit Transactions CANNOT be voided."},
      {4013, "004013", "Record Already Voided."},
      {4014, "004014", "Record NOT FOUND."},
      {4017, "004017", "Invalid Check Digit. Check Acct Number."},
      {4018, "004018", "Merchant ID Missing."},
      {4019, "004019", "TStream Type Missing."},
      {4020, "004020", "Internal Server Error! Could Not Encrypt Response CALL PROVIDER."},
      {4021, "004021", "Data MUST BE Magnetically Entered."},
      {4022, "004022", "Invoice Number Missing."},
      {4023, "004023", "Reference Number Missing."},
      {4024, "004024", "Internal Server Error - Auth Thread Failed to Start Retry Trans/Restart Brimtoll!"},
      {4026, "004026", "EBT Transacations Cannot be modified."},
      {4027, "004027", "Brimtoll is Being Requested to ShutDown Restart Brimtoll!"},
      {4028, "004028", "Data MUST BE MICR ID."},
      {4029, "004029", "Merchant Category does not support this Transaction!"},
      {4030, "004030", "Pin Pad Serial Number Missing"},
      {4101, "004101", "This TranType MUST BE sent to Port 9000."},
      {4102, "004102", "This TranType MUST BE sent to Port 9100."},
      {100201, "100201", "Invalid Field - Transaction Type"},
      {100202, "100202", "Invalid Field - Operator Id"},
      {100203, "100203", "Invalid Field - Memo"},
      {100204, "100204", "Invalid Field - Account Number"},
      {100205, "100205", "Invalid Field - Expiration Date"},
      {100206, "100206", "Invalid Field - Auth Code"},
      {100207, "100207", "Invalid Field - Reference Number"},
      {100208, "100208", "Invalid Field - Auth Amount"},
      {100209, "100209", "Invalid Field - Cash Back Amount"},
      {100210, "100210", "Invalid Field - Gratuity Amount"},
      {100211, "100211", "Invalid Field - Purchase Amount"},
      {100212, "100212", "Invalid Field - Mag Stripe"},
      {100213, "100213", "Invalid Field - Pin Block"},
      {100214, "100214", "Invalid Field - DervdKey"},
      {100215, "100215", "Invalid Field - State Code"},
      {100216, "100216", "Invalid Field - Date of Birth"},
      {100217, "100217", "Invalid Field - CheckType"},
      {100218, "100218", "Invalid Field - Routing #"},
      {100219, "100219", "Invalid Field - Invalid TranCode."},
      {100220, "100220", "Invalid Field - Merchant ID."},
      {100221, "100221", "Invalid Field - TStream Type."},
      {100222, "100222", "Invalid Field - Batch Number"},
      {100223, "100223", "Invalid Field - Batch Item Count."},
      {100224, "100224", "Invalid Field - MICR Input Type"},
      {100225, "100225", "Invalid Field - Driver&apos;s License"},
      {100226, "100226", "Invalid Field - Sequence Number"},
      {100228, "100228", "Invalid Field - Card Type"},
      {100229, "100229", "Invalid Field - Voucher No"},
      {100230, "100230", "Invalid Field - Tax Amount"},
      {100231, "100231", "Invalid Field - MAC Value"},
      {100232, "100232", "Invalid Field - Account Selection"},
      {100233, "100233", "Invalid Field - Sequence Number"},
      {100239, "100239", "Invalid Field - Item Code"},
      {100240, "100240", "Invalid Field - Item Quantity"},
      {100241, "100241", "Invalid Field - Unit Cost"},
      {100242, "100242", "Invalid Field - Invalid Field TerminalID"},
      {100243, "100243", "Invalid Field - Pin Pad Serial Number"},
      {100244, "100244", "Invalid Field - Total Item Cost"},
      // Codes without a row.
      {1000, "008888", "Error to be defined."},
      {100227, "008888", "Error to be defined."},
      {100234, "008888", "Error to be defined."},
      {100238, "008888", "Error to be defined."},
      {100245, "008888", "Error to be defined."},
      {8888, "008888", "Error to be defined."},
      {0, "008888", "Error to be defined."},
      {-1, "008888", "Error to be defined."},
  };
  for (const auto& c : cases) {
    CRequest r;
    r.m_nRequestState = REQSTATE_ACCEPTED;
    r.m_nErrorCode = c.code;
    // The envelope header comes back as UserTraceData, which lets the lane match the reply to its
    // request.
    r.m_strEnvelopeHeader = "HDR";
    const std::string frame = r.BuildErrorResponse();
    EXPECT_EQ(frame, Clear(CmdDocument("Server", c.returnCode, "Error", c.text, "HDR"))) << c.code;
    // The frame is both returned and kept in the record, and the two must be the same bytes.
    EXPECT_EQ(r.GetResponseText(), frame);
    // Building an error reply moves an accepted record to the error state, so the call is more
    // than a formatter.
    EXPECT_EQ(r.m_nRequestState, REQSTATE_ERROR);
  }
}

TEST(ErrorReplies, NeverLoadedRecordAndTransportErrors) {
  CRequest fresh;
  fresh.BuildErrorResponse();
  // For a record that was never loaded, the fallback code is also found in the record afterwards
  // and not just in the reply.
  EXPECT_EQ(fresh.m_nErrorCode, 8888);
  EXPECT_EQ(fresh.GetResponseText(), Clear(CmdDocument("Server", "008888", "Error", "Error to be defined.", "")));

  CRequest failed;
  failed.m_nErrorCode = 4003;
  // 4003 has no fixed text. Its TextResponse comes from strTransportErrorText, which is still
  // empty here, so the element is empty while the code stays 004003.
  EXPECT_EQ(failed.BuildErrorResponse(), Clear(CmdDocument("Server", "004003", "Error", "", "")));
  failed.m_HostData.strTransportErrorText = "DW:50008 Host <busy> & gone";
  // A second build on the same record picks up the text set in between and escapes it, since it
  // comes from outside the program.
  EXPECT_EQ(failed.BuildErrorResponse(),
            Clear(CmdDocument("Server", "004003", "Error", "DW:50008 Host &lt;busy&gt; &amp; gone", "")));
}

TEST(ErrorReplies, RefusedEnvelopeEchoesItsHeaderEscaped) {
  CRequest r;
  // The part before FS is the envelope header. The letter after it is not an accepted request
  // format, so Load refuses the envelope but must still keep the header for the reply.
  r.Load(std::string("<LANE&7>") + FS + "Z" + STX);
  r.BuildErrorResponse();
  // The test sets no error code itself; 4010 comes from Load. The header is escaped only on
  // output.
  EXPECT_EQ(r.GetResponseText(),
            Clear(CmdDocument("Server", "004010", "Error", "Unrecognized Request Format.", "&lt;LANE&amp;7&gt;")));
}

TEST(TransactionReply, ApprovedDocumentByteForByte) {
  CRequest r = AnsweredSale(true);
  // AnsweredSale leaves the four issue currency fields empty. They are filled here so that the
  // full document, with each optional element present, is compared once.
  r.m_HostData.strIssueCurrency = "CAD";
  r.m_HostData.strIssueCurrencyPreviousBalance = "10.00";
  r.m_HostData.strIssueCurrencyEndingBalance = "5.00";
  r.m_HostData.strExchangeRate = "1.3456";
  // The merchant id is passed in and not taken from the record. Account number and expiry date
  // appear masked, and TextResponse is written even though an approval leaves it empty.
  EXPECT_EQ(r.BuildResponse("99012345"),
            "<?xml version=\"1.0\"?>\r\n"
            "<RStream>\r\n"
            "\t<CmdResponse>\r\n"
            "\t\t<ResponseOrigin>Processor</ResponseOrigin>\r\n"
            "\t\t<QVTXReturnCode>000000</QVTXReturnCode>\r\n"
            "\t\t<CmdStatus>Approved</CmdStatus>\r\n"
            "\t\t<TextResponse></TextResponse>\r\n"
            "\t\t<UserTraceData>LANE01</UserTraceData>\r\n"
            "\t</CmdResponse>\r\n"
            "\t<TranResponse>\r\n"
            "\t\t<MerchantID>99012345</MerchantID>\r\n"
            "\t\t<AcctNo>XXXXXXXXXXXX7890</AcctNo>\r\n"
            "\t\t<ExpDate>XXXX</ExpDate>\r\n"
            "\t\t<CardType>PrePaid</CardType>\r\n"
            "\t\t<TranCode>Sale</TranCode>\r\n"
            "\t\t<AuthCode>AB12</AuthCode>\r\n"
            "\t\t<CaptureStatus>Captured</CaptureStatus>\r\n"
            "\t\t<RefNo>600649123456****</RefNo>\r\n"
            "\t\t<VLinkRefNo>************7890</VLinkRefNo>\r\n"
            "\t\t<InvoiceNo>1001</InvoiceNo>\r\n"
            "\t\t<OperatorID>OP1</OperatorID>\r\n"
            "\t\t<Memo>Thanks</Memo>\r\n"
            "\t\t<Amount>\r\n"
            "\t\t\t<Purchase>12.34</Purchase>\r\n"
            "\t\t\t<Authorize>12.34</Authorize>\r\n"
            "\t\t\t<Balance>15.00</Balance>\r\n"
            "\t\t</Amount>\r\n"
            "\t\t<IssueCurrency>CAD</IssueCurrency>\r\n"
            "\t\t<IssueCurrencyPreviousBalance>10.00</IssueCurrencyPreviousBalance>\r\n"
            "\t\t<IssueCurrencyEndingBalance>5.00</IssueCurrencyEndingBalance>\r\n"
            "\t\t<ExchangeRate>1.3456</ExchangeRate>\r\n"
            "\t</TranResponse>\r\n"
            "</RStream>\r\n");
}

TEST(TransactionReply, DeclinedAndSparseDocuments) {
  CRequest declined = AnsweredSale(false);
  // Clearing these fields must remove their elements altogether and not leave empty ones behind.
  declined.m_strMemo.clear();
  declined.m_strOperatorId.clear();
  declined.m_HostData.strBalance.clear();
  // An empty merchant id drops MerchantID as well. The return code stays 000000 for a decline, so
  // the lane learns of the refusal from CmdStatus, CaptureStatus and the text.
  EXPECT_EQ(declined.BuildResponse(""),
            "<?xml version=\"1.0\"?>\r\n"
            "<RStream>\r\n"
            "\t<CmdResponse>\r\n"
            "\t\t<ResponseOrigin>Processor</ResponseOrigin>\r\n"
            "\t\t<QVTXReturnCode>000000</QVTXReturnCode>\r\n"
            "\t\t<CmdStatus>Declined</CmdStatus>\r\n"
            "\t\t<TextResponse>05:EXPIRED CARD</TextResponse>\r\n"
            "\t\t<UserTraceData>LANE01</UserTraceData>\r\n"
            "\t</CmdResponse>\r\n"
            "\t<TranResponse>\r\n"
            "\t\t<AcctNo>XXXXXXXXXXXX7890</AcctNo>\r\n"
            "\t\t<ExpDate>XXXX</ExpDate>\r\n"
            "\t\t<CardType>PrePaid</CardType>\r\n"
            "\t\t<TranCode>Sale</TranCode>\r\n"
            "\t\t<CaptureStatus>NotCaptured</CaptureStatus>\r\n"
            "\t\t<InvoiceNo>1001</InvoiceNo>\r\n"
            "\t\t<Amount>\r\n"
            "\t\t\t<Purchase>12.34</Purchase>\r\n"
            "\t\t\t<Authorize>12.34</Authorize>\r\n"
            "\t\t</Amount>\r\n"
            "\t</TranResponse>\r\n"
            "</RStream>\r\n");

  CRequest empty;
  // The smallest TranResponse: TranCode, CaptureStatus and the Amount element remain even for an
  // empty record, and a missing transaction name is written as INVALID.
  EXPECT_EQ(empty.BuildTranResponse(""),
            "\t<TranResponse>\r\n\t\t<TranCode>INVALID</TranCode>\r\n\t\t<CaptureStatus>NotCaptured</"
            "CaptureStatus>\r\n\t\t<Amount>\r\n\t\t</Amount>\r\n\t</TranResponse>\r\n");

  CRequest balance = AnsweredSale(true);
  // Zero is an amount and not a missing value. Both "000" and "0" must give 0.00 and keep their
  // elements, whereas an empty amount leaves the element out.
  balance.m_strPurchaseAmount = "000";
  balance.m_strAuthorizeAmount = "0";
  const std::string doc = balance.BuildTranResponse("M");
  EXPECT_NE(doc.find("\t\t\t<Purchase>0.00</Purchase>\r\n\t\t\t<Authorize>0.00</Authorize>\r\n"), std::string::npos);

  CRequest noIssue = AnsweredSale(true);
  // The issue currency itself stays empty. Without it the previous balance and the exchange rate
  // have no meaning, so neither may appear.
  noIssue.m_HostData.strIssueCurrencyPreviousBalance = "1.00";
  noIssue.m_HostData.strExchangeRate = "1.1";
  // Searching for "Issue" covers the currency and both its balances, because all three element
  // names begin with it; ExchangeRate needs its own search.
  EXPECT_EQ(noIssue.BuildTranResponse("M").find("Issue"), std::string::npos);
  EXPECT_EQ(noIssue.BuildTranResponse("M").find("ExchangeRate"), std::string::npos);
}

TEST(TransactionReply, LaneAndHostTextCannotAddElements) {
  CRequest r = AnsweredSale(true);
  r.m_strEnvelopeHeader = "T<1>&'\"";
  // The memo tries to end its element and start a Balance of its own.
  r.m_strMemo = "</Memo><Balance>999";
  r.m_strOperatorId = "a&b";
  r.m_HostData.strReplyAuthCode = "A\"B";
  const std::string doc = r.BuildResponse("M&M");
  EXPECT_NE(doc.find("<UserTraceData>T&lt;1&gt;&amp;&apos;&quot;</UserTraceData>"), std::string::npos);
  EXPECT_NE(doc.find("<Memo>&lt;/Memo&gt;&lt;Balance&gt;999</Memo>"), std::string::npos);
  EXPECT_NE(doc.find("<OperatorID>a&amp;b</OperatorID>"), std::string::npos);
  EXPECT_NE(doc.find("<AuthCode>A&quot;B</AuthCode>"), std::string::npos);
  EXPECT_NE(doc.find("<MerchantID>M&amp;M</MerchantID>"), std::string::npos);
  // The record's real balance is 15.00, so an unescaped <Balance>999 could only have come from the
  // memo.
  EXPECT_EQ(doc.find("<Balance>999"), std::string::npos);
}

TEST(TransactionReply, Masks) {
  // All but the last four characters become X, one for one: sixteen digits give twelve X and 7890.
  // Five digits give one X, and four or fewer come back unchanged.
  EXPECT_EQ(CRequest::MaskAccount("6006491234567890"), "XXXXXXXXXXXX7890");
  EXPECT_EQ(CRequest::MaskAccount("12345"), "X2345");
  EXPECT_EQ(CRequest::MaskAccount("1234"), "1234");
  EXPECT_EQ(CRequest::MaskAccount(""), "");
  // The expiry date is hidden completely, while an empty one stays empty so that its element can
  // still be left out.
  EXPECT_EQ(CRequest::MaskExpDate("1225"), "XXXX");
  EXPECT_EQ(CRequest::MaskExpDate(""), "");

  const std::string doc = AnsweredSale(true).BuildResponse("M");
  // The reply shows the first twelve digits in RefNo and the last four in AcctNo, which together
  // make the whole account number. The logged copy therefore blanks the RefNo digits too.
  const std::string logged = LoggedCopy(doc);
  EXPECT_NE(doc.find("<RefNo>600649123456****</RefNo>"), std::string::npos);
  EXPECT_NE(logged.find("<RefNo>XXXXXXXXXXXX****</RefNo>"), std::string::npos);
  EXPECT_EQ(logged.find("600649123456"), std::string::npos);
  // Each digit is replaced by one X, so the logged copy keeps the length and layout of what was
  // sent.
  EXPECT_EQ(logged.size(), doc.size());
  // Only the digits change; the asterisks of the reference stay as they are.
  EXPECT_EQ(LoggedCopy("<RefNo>123****</RefNo>"), "<RefNo>XXX****</RefNo>");
  EXPECT_EQ(LoggedCopy("<RefNo>****</RefNo>"), "<RefNo>****</RefNo>");
  EXPECT_EQ(LoggedCopy("<RefNo>1234</RefNo>"), "<RefNo>XXXX</RefNo>");
  // Without a closing tag the value has no known end, and the text is returned untouched.
  EXPECT_EQ(LoggedCopy("<RefNo>12"), "<RefNo>12");
}

// Gives each framing test a work folder of its own. The folder is declared before the scope
// because the scope needs its path, and because members are destroyed in reverse order, so the
// scope ends while the folder still exists.
class ReplyFramingTest : public ::testing::Test {
protected:
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope scope{dir.Path()};
};

TEST_F(ReplyFramingTest, CancelMarkerIsNeverAnswered) {
  CRequest r;
  // An envelope whose part after FS is "A" is the cancel marker. The document handed to
  // FinishResponse is dropped, and nothing is returned or stored.
  r.Load(std::string("L") + FS + "A" + STX);
  EXPECT_EQ(r.FinishResponse("<anything/>"), "");
  EXPECT_EQ(r.GetResponseText(), "");
}

TEST_F(ReplyFramingTest, ErrorStateFramesTheGivenDocumentInClear) {
  CRequest r;
  // This record was never loaded and has no session key, yet the document is framed as given, so
  // an error reply does not depend on encryption.
  EXPECT_EQ(r.FinishResponse("DOC"), Clear("DOC"));
}

TEST_F(ReplyFramingTest, UnusableSessionKeyGivesTheClear4020Reply) {
  // No key at all, three characters and four hex digits: each must end in the same clear reply,
  // with no attempt to send the transaction document unencrypted.
  for (const char* key : {"", "ABC", "0102"}) {
    CRequest r = AnsweredSale(true);
    // An unrelated earlier code, there to show that the 4020 reply does not overwrite it.
    r.m_nErrorCode = 1003;
    r.m_strSessionKey = key;
    // The header LANE01 is still echoed in the fallback, so the lane can tell which request has
    // failed.
    const std::string frame = r.FinishResponse("");
    EXPECT_EQ(frame, Clear(CmdDocument("Server", "004020", "Error",
                                       "Internal Server Error! Could Not Encrypt Response CALL PROVIDER.", "LANE01")))
        << key;
    EXPECT_EQ(r.m_nRequestState, REQSTATE_ERROR);
    EXPECT_EQ(r.m_nErrorCode, 1003) << "the error code stays";
    // The host has already approved the sale even though the lane is told of an error.
    // MustReverseUndeliveredReply needs this together with bReplyEncryptFailed, so neither may be
    // lost when the fallback reply is built.
    EXPECT_TRUE(r.m_HostData.bApproved) << "the approval stays";
    EXPECT_TRUE(r.m_HostData.bReplyEncryptFailed);
  }
}

// A reversal is due when three things come together: the reply could not be encrypted, the host
// approved, and the transaction moved money. Each row that expects false breaks one of the last
// two conditions or is itself a reversal.
TEST_F(ReplyFramingTest, ApprovedMoneyBehindA4020ReplyMustBeReversed) {
  struct Case {
    const char* why;
    int tranCode;
    bool approved;
    bool mustReverse;
  } cases[] = {
      {"approved sale", TRAN_SALE, true, true},
      {"approved cash-out", TRAN_CASH_OUT, true, true},
      {"approved void", TRAN_VOID_SALE, true, true},
      {"declined sale moved no money", TRAN_SALE, false, false},
      {"balance moves no money", TRAN_BALANCE, true, false},
      {"a reversal is not reversed again here", TRAN_REVERSAL, true, false},
  };
  for (const auto& c : cases) {
    CRequest r;
    r.m_nRequestState = REQSTATE_ACCEPTED;
    r.m_nTranCode = c.tranCode;
    // Field 39 holds the host's result: 00 approves and 05 declines.
    r.m_HostData.strRawHostReply = c.approved ? "3900" : "3905";
    // No session key has been set, so the reply built while parsing becomes the 4020 reply and the
    // encryption failure is recorded on the way.
    r.ParseHostResponse();
    EXPECT_EQ(r.MustReverseUndeliveredReply(), c.mustReverse) << c.why;

    // The flag travels with every copy of the record and is gone from the reply fields once cleared.
    const CRequest copy = r;
    EXPECT_EQ(copy.MustReverseUndeliveredReply(), c.mustReverse) << c.why;
    CRequest cleared = r;
    // Clearing the reply fields also drops the flag, so a record used again cannot ask for a
    // reversal on account of its earlier reply.
    cleared.m_HostData.ClearReplyFields();
    EXPECT_FALSE(cleared.MustReverseUndeliveredReply()) << c.why;
  }
  // A record that never had a host reply has nothing to reverse.
  EXPECT_FALSE(CRequest().MustReverseUndeliveredReply());
}
