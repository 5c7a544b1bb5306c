// The ValueLink host message built from a validated record and the merchant parameters.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/TextHelpers.h"
#include "engine/Request.h"
#include "tests/engine/MerchantParamsFixture.h"
#include "tests/support/FixedClock.h"

namespace {

// Checks the text message sent to the ValueLink host, field by field and in order. Record makes a
// validated request, Params the merchant values, and BuildHostRequest joins them into
// m_HostData.strHostRequest, keeping the time and date it used in the record. A fixed clock makes
// those times predictable, and expected messages are written with '|' and turned into FS by Wire.
// Ordinary messages take the time at each build, while a reversal repeats the time and amount
// fields of the message it reverses.
constexpr int64_t kSaleTime = 1766146234;         // a fixed instant
constexpr int64_t kLaterTime = kSaleTime + 3671;  // an hour, a minute and eleven seconds later

// '|' stands for FS.
std::string Wire(std::string text) {
  for (char& c : text)
    if (c == '|') c = FS;
  return text;
}

// "12" and "13" fields of an instant in local time.
std::string TimeFields(int64_t seconds) {
  // The conversion uses the machine's own time zone, as the expected message must, so the tests do
  // not depend on where they run.
  const platform::SystemTime t = platform::ToLocalFields(platform::UnixInstant{seconds, 0});
  char text[64];
  // Field 12 is hour, minute, second and field 13 is month, day and four-digit year. 09:05:07 on 3
  // February 2025 gives 12090507|1302032025.
  std::snprintf(text, sizeof text, "12%02d%02d%02d|13%02d%02d%04d", t.hour, t.minute, t.second, t.month, t.day, t.year);
  return text;
}

// In order: merchant id, alternate id, terminal id and currency index. The first and third are
// joined in field 42 (990123450001), the second goes out in field 44, and index 0 gives currency
// 840.
CMerchantValues Params(const char* currency = "0") { return {"99012345", "77", "0001", currency}; }

CRequest Record(int tranCode, bool swiped) {
  CRequest r;
  r.m_nRequestState = REQSTATE_ACCEPTED;
  r.m_nTranCode = tranCode;
  r.m_strTranCode = CRequest::TranCodeName(tranCode);
  r.m_bSwiped = swiped;
  // A swiped record carries the account, '=' and further track data; a keyed one carries the
  // account alone.
  r.m_strCardData = swiped ? "6006491234567890=2512101" : "6006491234567890";
  r.m_strAcctNo = "6006491234567890";
  r.m_strInvoiceNo = "1001";
  // The dash and the blank are there to be removed: field 08 of an Issue must read RF77a.
  r.m_strRefNo = "RF-77 a";
  r.m_strOperatorId = "OP1";
  r.m_strPurchaseAmount = r.m_strAuthorizeAmount = "1234";
  return r;
}

}  // namespace

TEST(HostMessage, EveryTranCodeSwipedAndKeyed) {
  testsupport::CFixedClock clock(kSaleTime);
  const std::string time = TimeFields(kSaleTime);
  // The operator is padded on the right to eight characters, so OP1 is followed by five blanks.
  const std::string tail = "|42990123450001|4477|62OP1     |151001|";
  struct Case {
    int code;
    const char* type;
    const char* amountFields;  // what stands between the invoice and the currency
  } cases[] = {
      {60, "0100", "08RF77a|041234|"}, {61, "0802", "041234|"}, {62, "0200", "041234|"},
      {63, "0300", "041234|"},         {64, "0300", "041234|"}, {65, "0800", "041234|"},
      {66, "0801", "041234|"},         {67, "0801", "041234|"}, {68, "0400", ""},
      {69, "0202", "041234|"},         {70, "0600", ""},
  };
  for (const auto& c : cases) {
    for (bool swiped : {true, false}) {
      // Each code is built both ways because only the card field may differ between a swiped and a
      // keyed message.
      CRequest r = Record(c.code, swiped);
      EXPECT_TRUE(r.BuildHostRequest(Params()));
      // Track data goes out in field 35 and a keyed account number in field 70, never both.
      const std::string card = swiped ? "356006491234567890=2512101" : "706006491234567890";
      std::string expected =
          "SV.99012345|40" + std::string(c.type) + "|" + time + "|" + card + tail + c.amountFields + "C0840";
      EXPECT_EQ(r.m_HostData.strHostRequest, Wire(expected)) << c.code << (swiped ? " swiped" : " keyed");
      // The record keeps the bare time and date without their field numbers. A later reversal
      // depends on these stored values.
      EXPECT_EQ("12" + r.m_strHostTime + "|13" + r.m_strHostDate, time);
    }
  }
}

TEST(HostMessage, OptionalFieldsAndPadding) {
  testsupport::CFixedClock clock(kSaleTime);
  struct Case {
    const char* why;
    // The lambdas capture nothing, so they convert to a plain function pointer, and each case can
    // change one thing in a fresh record.
    void (*change)(CRequest&);
    const char* present;  // must appear (FS as '|')
    const char* absent;   // must not appear
  } cases[] = {
      {"operator of 12 sent as its last 8", [](CRequest& r) { r.m_strOperatorId = "ABCDEFGHIJKL"; }, "|62EFGHIJKL|",
       nullptr},
      {"no operator gives 8 blanks", [](CRequest& r) { r.m_strOperatorId.clear(); }, "|62        |", nullptr},
      {"operator of 8 as it is", [](CRequest& r) { r.m_strOperatorId = "12345678"; }, "|6212345678|", nullptr},
      {"invoice with a letter", [](CRequest& r) { r.m_strInvoiceNo = "10A1"; }, nullptr, "|15"},
      {"empty invoice", [](CRequest& r) { r.m_strInvoiceNo.clear(); }, nullptr, "|15"},
      {"issue RefNo of punctuation only gives no 08",
       [](CRequest& r) {
         // Only the numeric code is changed here while m_strTranCode still names a sale, so it is
         // the number that decides whether field 08 is sent.
         r.m_nTranCode = TRAN_ISSUE;
         r.m_strRefNo = "-- .. !!";
       },
       "|041234|", "|08"},
      {"issue keeps letters and digits of RefNo",
       [](CRequest& r) {
         r.m_nTranCode = TRAN_ISSUE;
         // Punctuation, blanks and the non-ASCII byte \xE9 are all dropped, leaving A1b2.
         r.m_strRefNo = "A-1-b_2 \xE9";
       },
       "|08A1b2|041234|", nullptr},
      {"only Issue sends 08", [](CRequest& r) { r.m_strRefNo = "XYZ"; }, nullptr, "|08"},
  };
  for (const auto& c : cases) {
    CRequest r = Record(TRAN_SALE, false);
    c.change(r);
    r.BuildHostRequest(Params());
    const std::string& m = r.m_HostData.strHostRequest;
    // A null pointer means the case makes no claim of that kind, and the check is skipped.
    if (c.present) {
      EXPECT_NE(m.find(Wire(c.present)), std::string::npos) << c.why << ": " << m;
    }
    if (c.absent) {
      EXPECT_EQ(m.find(Wire(c.absent)), std::string::npos) << c.why << ": " << m;
    }
  }

  CRequest r = Record(TRAN_SALE, false);
  r.m_strInvoiceNo = "123456789012";
  // Field 44 is sent even when the alternate id is empty, in contrast to field 15, which
  // disappears when the invoice is empty or not all digits.
  r.BuildHostRequest({"M", "", "T", "0"});
  EXPECT_NE(r.m_HostData.strHostRequest.find(Wire("|42MT|44|62")), std::string::npos) << "empty alternate id";
  EXPECT_NE(r.m_HostData.strHostRequest.find(Wire("|15123456789012|")), std::string::npos);
}

TEST(HostMessage, CurrencyField) {
  testsupport::CFixedClock clock(kSaleTime);
  struct Case {
    const char* index;
    const char* field;
  } cases[] = {
      {"0", "C0840"}, {"1", "C0124"}, {"01", "C0124"}, {"2", "C00"},     {"3", "C0036"},  {"4", "C0826"},
      {"5", "C0978"}, {"9", "C0840"}, {"", "C0840"},   {"abc", "C0840"}, {"-1", "C0840"}, {"99999999999", "C0840"},
  };
  // The index is read as a number, so "01" equals "1". Text, a negative number, an unlisted index
  // and one too large for an int all fall back to 840. Index 2 gives the single digit 0 after C0.
  for (const auto& c : cases) {
    CRequest r = Record(TRAN_BALANCE, false);
    r.BuildHostRequest(Params(c.index));
    const std::string& m = r.m_HostData.strHostRequest;
    // The currency is the last field of an ordinary message, so everything after the last FS is
    // compared. No FS may follow it.
    EXPECT_EQ(m.substr(m.rfind(FS) + 1), c.field) << "index '" << c.index << "'";
    EXPECT_NE(m.back(), FS);
  }
}

TEST(HostMessage, ReversalRepeatsTheReversedMessage) {
  testsupport::CFixedClock clock(kSaleTime);
  struct Case {
    int reversed;
    const char* amount;
    // Field F6 names the message type being reversed, 0200 for a sale. A reversed balance leaves
    // it empty.
    const char* f6;
  } cases[] = {
      {TRAN_SALE, "|041234", "|F60200"},
      {TRAN_CASH_OUT, "", "|F60600"},
      {TRAN_ISSUE, "|08RF77a|041234", "|F60100"},
      {TRAN_VOID_RELOAD, "|041234", "|F60801"},
      {TRAN_BALANCE, "", "|F6"},
  };
  for (const auto& c : cases) {
    // The previous round left the clock at the later time, so it must be set back before the
    // original message is built.
    clock.Set(kSaleTime);
    CRequest sale = Record(c.reversed, true);
    // The original has to be built first, because this stores the time and date that the reversal
    // repeats.
    sale.BuildHostRequest(Params());

    // What a reversal copy of the record holds.
    CRequest reversal = sale;
    // The reversed code decides the amount fields, field 08 and F6, while m_nTranCode only makes
    // the message a reversal of type 0704.
    reversal.m_nReversedTranCode = sale.m_nTranCode;
    reversal.m_nTranCode = TRAN_REVERSAL;
    reversal.m_strTranCode = "Reversal";
    // Time moves on before the reversal is built. If the reversal read the clock, fields 12 and 13
    // would differ from the original.
    clock.Set(kLaterTime);
    EXPECT_TRUE(reversal.BuildHostRequest(Params()));

    const std::string expected = "SV.99012345|400704|" + TimeFields(kSaleTime) +
                                 "|356006491234567890=2512101|42990123450001|4477|62OP1     |151001" + c.amount +
                                 "|C0840" + c.f6;
    EXPECT_EQ(reversal.m_HostData.strHostRequest, Wire(expected)) << c.reversed;
    EXPECT_EQ(reversal.m_strHostTime, sale.m_strHostTime);
    EXPECT_EQ(reversal.m_strHostDate, sale.m_strHostDate);

    // A second send of the same reversal carries the same message.
    CRequest again = reversal;
    again.BuildHostRequest(Params());
    EXPECT_EQ(again.m_HostData.strHostRequest, reversal.m_HostData.strHostRequest);
  }
}

TEST(HostMessage, EachDispatchTakesTheTimeAnew) {
  testsupport::CFixedClock clock(kSaleTime);
  CRequest r = Record(TRAN_SALE, false);
  r.BuildHostRequest(Params());
  clock.Set(kLaterTime);
  // Building the same sale again replaces the stored time with the current one, unlike a reversal.
  r.BuildHostRequest(Params());
  EXPECT_NE(r.m_HostData.strHostRequest.find(Wire(TimeFields(kLaterTime))), std::string::npos);
}

class HostMessageParamsTest : public MerchantParamsTest {};

TEST_F(HostMessageParamsTest, CreateHostMessageReadsTheCurrentMerchantParameters) {
  testsupport::CFixedClock clock(kSaleTime);
  // The values are longer than those in Params to show that they are sent whole: field 42 becomes
  // 99012345678 followed by 0042, and index 5 gives currency 978.
  InstallParams("99012345678", "12345678901", "0042", "5");
  CRequest r = Record(TRAN_SALE, false);
  // CreateHostMessage takes no arguments and has to find the installed parameters itself.
  EXPECT_TRUE(r.CreateHostMessage());
  EXPECT_EQ(r.m_HostData.strHostRequest,
            Wire("SV.99012345678|400200|" + TimeFields(kSaleTime) +
                 "|706006491234567890|42990123456780042|4412345678901|62OP1     |151001|041234|C0978"));
}
