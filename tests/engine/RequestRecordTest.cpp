/*
 * Checks the request record on its own, with no store or host involved: the values a new record
 * starts with, the mapping from transaction code to name and financial flag, and which host-reply
 * fields a clear empties.
 */
#include <gtest/gtest.h>

#include "engine/Request.h"

TEST(RequestRecord, NewRecordStartsInErrorStateWithCode1000) {
  CRequest r;
  EXPECT_EQ(r.m_nRequestState, REQSTATE_ERROR);
  EXPECT_EQ(r.m_nStatus, 0);
  EXPECT_EQ(r.m_nErrorCode, 1000);
  EXPECT_EQ(r.m_nQueueId, -1);
  EXPECT_EQ(r.m_strTranCode, "INVALID");
}

TEST(RequestRecord, TranCodeNamesAndFinancialCodes) {
  // Codes 59 and 71 sit just outside the named range 60 to 70. Inside it only 68 is not financial,
  // so a plain range check would fail that row.
  struct Case {
    int code;
    const char* name;
    bool financial;
  } cases[] = {
      {0, "INVALID", false},   {50, "INVALID", false},   {59, "INVALID", false},   {60, "Issue", true},
      {61, "VoidIssue", true}, {62, "Sale", true},       {63, "Return", true},     {64, "Reload", true},
      {65, "VoidSale", true},  {66, "VoidReturn", true}, {67, "VoidReload", true}, {68, "Balance", false},
      {69, "NoNSFSale", true}, {70, "CashOut", true},    {71, "INVALID", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CRequest::TranCodeName(c.code), c.name) << c.code;
    EXPECT_EQ(CRequest::IsFinancial(c.code), c.financial) << c.code;
  }
}

TEST(RequestRecord, ClearingReplyFieldsKeepsTheHostRequest) {
  CHostReplyData d;
  d.bApproved = d.bCaptured = true;
  d.strHostRequest = "SV.123";
  // Filled first, since the emptiness checks would pass on untouched strings even without a clear.
  d.strRawHostReply = d.strReplyAuthCode = d.strBalance = d.strExchangeRate = "x";
  d.ClearReplyFields();
  EXPECT_FALSE(d.bApproved);
  EXPECT_FALSE(d.bCaptured);
  EXPECT_EQ(d.strHostRequest, "SV.123");
  EXPECT_TRUE(d.strRawHostReply.empty() && d.strReplyAuthCode.empty() && d.strBalance.empty() &&
              d.strExchangeRate.empty());
}
