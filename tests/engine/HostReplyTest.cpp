// Reading the ValueLink host's reply into the record, and the host response texts.
#include <gtest/gtest.h>

#include <string>

#include "core/TextHelpers.h"
#include "engine/Request.h"
#include "tests/support/TempFolder.h"

namespace {

// '|' stands for FS.
std::string Wire(std::string text) {
  // The text was passed by value, so the caller's string keeps its '|' characters.
  for (char& c : text)
    if (c == '|') c = FS;
  return text;
}

// Gives each test a temporary work folder and a short way to get a parsed reply. The folder comes
// before the scope that uses its path, so it also outlives that scope.
class HostReplyTest : public ::testing::Test {
protected:
  testsupport::CTempFolder dir;
  testsupport::CWorkFolderScope scope{dir.Path()};

  CRequest Parsed(const std::string& reply, int tranCode = TRAN_SALE) {
    CRequest r;
    r.m_nRequestState = REQSTATE_ACCEPTED;
    r.m_nTranCode = tranCode;
    r.m_strTranCode = CRequest::TranCodeName(tranCode);
    // Both amounts start at 1234, so a test can tell an authorized amount that was left alone from
    // one the reply has changed.
    r.m_strPurchaseAmount = r.m_strAuthorizeAmount = "1234";
    r.m_HostData.strRawHostReply = reply;
    // Parsing reads strRawHostReply from the record, so the reply has to be stored there before
    // this call.
    r.ParseHostResponse();
    return r;
  }
};

}  // namespace

TEST_F(HostReplyTest, ApprovalsAndDeclines) {
  // Approval needs field 39 to be exactly 00; 0, 000 and a blank before 00 are declines although
  // they read as zero. Such declines, a missing 39 and a non-number all give code 00 in the text,
  // and a huge number stops at 2147483647.
  struct Case {
    const char* why;
    std::string reply;
    bool approved;
    const char* text;  // TextResponse
    const char* authCode;
    // On approval, up to twelve characters of field 70 followed by four asterisks, so 12345 gives
    // 12345****. A decline leaves it empty even when the host sent a field 70.
    const char* refNo;
    // Field 70 with all but its last four characters replaced by asterisks: 12345 gives *2345, and
    // 123 stays 123.
    const char* vlinkRefNo;
  } cases[] = {
      {"approved", "3900|38AB12|706006491234567890|76100", true, "", "AB12", "600649123456****", "************7890"},
      {"approved with the code first", "3900|3812345|701234", true, "", "12345", "1234****", "1234"},
      {"approved, no 38 and 70", "3900", true, "", "", "****", ""},
      {"70 of three", "3900|70123", true, "", "", "123****", "123"},
      {"70 of five", "3900|7012345", true, "", "", "12345****", "*2345"},
      {"39 of 0", "390|38AB|701234567890123456", false, "00:UNKNOWN RESPONSE CODE", "", "", ""},
      {"39 of 000", "39000", false, "00:UNKNOWN RESPONSE CODE", "", "", ""},
      {"39 with a leading blank", "39 00", false, "00:UNKNOWN RESPONSE CODE", "", "", ""},
      {"39 missing", "38AB|76100", false, "00:UNKNOWN RESPONSE CODE", "", "", ""},
      {"empty reply", "", false, "00:UNKNOWN RESPONSE CODE", "", "", ""},
      {"expired card", "3905", false, "05:EXPIRED CARD", "", "", ""},
      {"13 has no text", "3913", false, "13:UNKNOWN RESPONSE CODE", "", "", ""},
      {"three digits", "39123", false, "123:UNKNOWN RESPONSE CODE", "", "", ""},
      {"not a number", "39XY", false, "00:UNKNOWN RESPONSE CODE", "", "", ""},
      {"huge", "3999999999999999", false, "2147483647:UNKNOWN RESPONSE CODE", "", "", ""},
      {"first 39 counts", "3901|3900", false, "01:INSUFFICIENT FUNDS", "", "", ""},
      {"first 39 counts, approval", "3900|3901", true, "", "", "****", ""},
      {"ETX ends a field",
       "3900\x03"
       "38AB",
       true, "", "AB", "****", ""},
  };
  for (const auto& c : cases) {
    const CRequest r = Parsed(Wire(c.reply));
    EXPECT_EQ(r.m_HostData.bApproved, c.approved) << c.why;
    EXPECT_EQ(r.m_HostData.bCaptured, c.approved) << c.why;
    EXPECT_EQ(r.m_HostData.strTextResponse, c.text) << c.why;
    EXPECT_EQ(r.m_HostData.strReplyAuthCode, c.authCode) << c.why;
    EXPECT_EQ(r.m_HostData.strReplyRefNo, c.refNo) << c.why;
    EXPECT_EQ(r.m_HostData.strVLinkRefNo, c.vlinkRefNo) << c.why;
    // Parsing also builds the lane's reply, so there must be one even for an empty or unreadable
    // host message.
    EXPECT_FALSE(r.GetResponseText().empty()) << c.why;
  }
}

TEST_F(HostReplyTest, ReparsingClearsAnEarlierApproval) {
  CRequest r = Parsed("3900");
  // The state is set back to accepted by hand so that the second parse starts under the same
  // conditions as the first.
  r.m_nRequestState = REQSTATE_ACCEPTED;
  r.m_HostData.strRawHostReply = "3905";
  r.ParseHostResponse();
  // The flags have to be reset by the new reply. An approval left over from 3900 would turn the
  // decline into a paid transaction.
  EXPECT_FALSE(r.m_HostData.bApproved);
  EXPECT_FALSE(r.m_HostData.bCaptured);
}

TEST_F(HostReplyTest, BalancesAmountsAndCurrency) {
  struct Case {
    const char* why;
    std::string reply;
    int tranCode;
    // Field 76 in decimal form: 1500 becomes 15.00, and a missing or empty field gives 0.00.
    const char* balance;
    // Kept as digits without a point. For NoNSFSale and CashOut it is field 75 minus field 76, so
    // 5000 minus 1500 gives 3500; for a balance it is 0, and a sale keeps the 1234 it had.
    const char* authorize;
    // Field BC turned into a short name where one is known, otherwise kept as sent, like 392.
    // Without a non-empty BC in capitals the four issue values stay empty, whatever 80, 81 and E9
    // hold.
    const char* currency;
    const char* previous;
    const char* ending;
    // Taken from field E9 as it was sent. Unlike the two balances, a missing rate stays empty and
    // does not become zero.
    const char* rate;
  } cases[] = {
      {"sale keeps its amount", "3900|761500", TRAN_SALE, "15.00", "1234", "", "", "", ""},
      {"no 76 gives 0.00", "3900", TRAN_SALE, "0.00", "1234", "", "", "", ""},
      {"balance authorizes 0", "3900|76250", TRAN_BALANCE, "2.50", "0", "", "", "", ""},
      {"NoNSFSale takes 75 minus 76", "3900|755000|761500", TRAN_NONSF_SALE, "15.00", "3500", "", "", "", ""},
      {"CashOut takes 75 minus 76", "3900|752000|760", TRAN_CASH_OUT, "0.00", "2000", "", "", "", ""},
      {"declined NoNSFSale without 75 and 76", "3901", TRAN_NONSF_SALE, "0.00", "0", "", "", "", ""},
      {"first 76 counts", "3900|76100|76999", TRAN_SALE, "1.00", "1234", "", "", "", ""},
      {"Canadian issue", "3900|BC124|801000|81500|E91.3456", TRAN_SALE, "0.00", "1234", "CAD", "10.00", "5.00",
       "1.3456"},
      {"US issue", "3900|BC840", TRAN_SALE, "0.00", "1234", "USD", "0.00", "0.00", ""},
      {"Australian issue", "3900|BC036", TRAN_SALE, "0.00", "1234", "AUSD", "0.00", "0.00", ""},
      {"British issue", "3900|BC826", TRAN_SALE, "0.00", "1234", "GBP", "0.00", "0.00", ""},
      {"euro issue", "3900|BC978", TRAN_SALE, "0.00", "1234", "EUR", "0.00", "0.00", ""},
      {"other issue kept as sent", "3900|BC392|80100", TRAN_SALE, "0.00", "1234", "392", "1.00", "0.00", ""},
      {"no BC leaves the issue fields", "3900|801000|81500|E91.1", TRAN_SALE, "0.00", "1234", "", "", "", ""},
      {"lower-case bc is not BC", "3900|bc124|801000", TRAN_SALE, "0.00", "1234", "", "", "", ""},
      {"empty BC is not BC", "3900|BC|801000", TRAN_SALE, "0.00", "1234", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const CRequest r = Parsed(Wire(c.reply), c.tranCode);
    EXPECT_EQ(r.m_HostData.strBalance, c.balance) << c.why;
    EXPECT_EQ(r.m_strAuthorizeAmount, c.authorize) << c.why;
    EXPECT_EQ(r.m_HostData.strIssueCurrency, c.currency) << c.why;
    EXPECT_EQ(r.m_HostData.strIssueCurrencyPreviousBalance, c.previous) << c.why;
    EXPECT_EQ(r.m_HostData.strIssueCurrencyEndingBalance, c.ending) << c.why;
    EXPECT_EQ(r.m_HostData.strExchangeRate, c.rate) << c.why;
  }
}

TEST_F(HostReplyTest, AngleBracketsBecomeBlanksInFieldsAndRawReply) {
  const CRequest r = Parsed(Wire("3900|38<A>|70<12345678>|E9x"));
  // The raw reply is changed as well as the fields cut from it, one blank for each bracket, so its
  // length stays the same.
  EXPECT_EQ(r.m_HostData.strRawHostReply, Wire("3900|38 A |70 12345678 |E9x"));
  EXPECT_EQ(r.m_HostData.strReplyAuthCode, " A ");
  // The blanks count as part of the value: " 12345678 " has ten characters, so six asterisks are
  // followed by 678 and the last blank.
  EXPECT_EQ(r.m_HostData.strVLinkRefNo, "******678 ");
}

TEST_F(HostReplyTest, HostileRepliesNeverCrash) {
  // Covers long runs of separators and brackets, numbers far too large for an int, a negative
  // amount, markup in the currency, and a NUL inside a field. The explicit length 7 is needed to
  // keep the bytes after that NUL.
  const std::string replies[] = {
      std::string(32767, FS),
      std::string(32767, '<'),
      Wire("3900|76") + std::string(32767, '9'),
      Wire("3900|75-99999999999|7699999999999|BC&<>\"'|80") + std::string(5000, '.'),
      std::string("39\x00\x01\x02\x7F\xFF", 7),
      Wire("|||||3900"),
  };
  for (const auto& reply : replies) {
    // CashOut is used because it also runs the subtraction of field 76 from field 75 on these
    // extreme values.
    const CRequest r = Parsed(reply, TRAN_CASH_OUT);
    EXPECT_FALSE(r.GetResponseText().empty());
  }
  // Empty fields ahead of 39 are passed over and do not hide the approval.
  EXPECT_TRUE(Parsed(Wire("|||||3900")).m_HostData.bApproved);
}

TEST(HostReplyFields, LookupByCodeAndNumbering) {
  // Fields are looked up by position, counted from 1, and each text begins with its own code.
  const CRequest::CHostFields fields = {{1, "3900"}, {2, ""}, {3, "76100"}, {4, "76200"}, {5, "7"}};
  std::string value;
  // Searches positions 1 to 5 for the two-character code 76 and returns what follows the code. The
  // first match wins, so position 3 gives 100.
  EXPECT_TRUE(CRequest::GetHostField(fields, 1, 5, "76", 2, value));
  EXPECT_EQ(value, "100");
  // Starting at position 4 skips the first 76 and finds the second, which gives 200.
  EXPECT_TRUE(CRequest::GetHostField(fields, 4, 5, "76", 2, value));
  EXPECT_EQ(value, "200");
  EXPECT_FALSE(CRequest::GetHostField(fields, 1, 2, "76", 2, value));
  // A failed search empties the output. Otherwise the 200 from the search before would look like a
  // result.
  EXPECT_EQ(value, "");
  EXPECT_FALSE(CRequest::GetHostField(fields, 1, 5, "70", 2, value)) << "a field shorter than the code";
  EXPECT_TRUE(CRequest::GetHostField(fields, 1, 5, "39", 2, value));
  EXPECT_EQ(value, "00");
}

// Pins selected codes on both sides of the gaps in the table. Codes are padded to two digits, so 5
// prints as 05, while -3 and 123 keep their full form.
TEST(HostResponseTexts, Table) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "00:UNKNOWN RESPONSE CODE"},
      {1, "01:INSUFFICIENT FUNDS"},
      {5, "05:EXPIRED CARD"},
      {10, "10:LOST/STOLEN CARD"},
      {12, "12:INVALID TRANSACTION FORMAT"},
      {13, "13:UNKNOWN RESPONSE CODE"},
      {14, "14:UNKNOWN RESPONSE CODE"},
      {15, "15:BAD MAG STRIPE"},
      {23, "23:PASSWORD RETRY EXCEEDED"},
      {24, "24:UNKNOWN RESPONSE CODE"},
      {25, "25:UNKNOWN RESPONSE CODE"},
      {26, "26:INCORRECT TRANSACTION VERSION"},
      {35, "35:GENERIC DENIAL"},
      {50, "50:ACCOUNT NOT IN INACTIVE STATE"},
      {51, "51:UNKNOWN RESPONSE CODE"},
      {53, "53:UNKNOWN RESPONSE CODE"},
      {54, "54:CURRENCY CONVERSION FLAG SET BUT INTERNATIONAL FLAG NOT SET"},
      {57, "57:CURRENCY CONVERSION ERROR"},
      {58, "58:UNKNOWN RESPONSE CODE"},
      {70, "70:UNKNOWN RESPONSE CODE"},
      {71, "71:FRAUD COUNT EXCEEDED"},
      {72, "72:UNKNOWN RESPONSE CODE"},
      {-3, "-3:UNKNOWN RESPONSE CODE"},
      {123, "123:UNKNOWN RESPONSE CODE"},
  };
  for (const auto& c : cases) EXPECT_EQ(CRequest::HostResponseText(c.code), c.text);
  // Counts the codes that have a text of their own, so a row added or lost anywhere in the range
  // is noticed even when the cases above do not name it.
  int withText = 0;
  // The range starts below zero and runs past two digits to show that no text turns up outside the
  // expected codes.
  for (int code = -5; code <= 200; ++code)
    if (CRequest::HostResponseText(code).find("UNKNOWN RESPONSE CODE") == std::string::npos) ++withText;
  EXPECT_EQ(withText, 51);
}
