/*
 * Checks the lane client's text helpers on fixed strings: reading a CmdResponse reply, joining
 * request pairs and printing control characters.
 */
#include "tools/laneclient/LaneClient.h"

#include <gtest/gtest.h>

namespace {

using namespace laneclient;

const char kDocument[] =
    "<?xml version=\"1.0\"?>\r\n<RStream>\r\n\t<CmdResponse>\r\n\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n"
    "\t\t<QVTXReturnCode>004010</QVTXReturnCode>\r\n\t\t<CmdStatus>Error</CmdStatus>\r\n"
    "\t\t<TextResponse>Unrecognized Request Format.</TextResponse>\r\n"
    "\t\t<UserTraceData>A&amp;B&lt;1&gt;</UserTraceData>\r\n\t</CmdResponse>\r\n</RStream>\r\n";

TEST(LaneClientReplies, CmdResponseIsReadWithItsTraceDataUnescaped) {
  CCmdResult result;
  ASSERT_TRUE(ParseCmdResponse(kDocument, &result));
  // 004010 is read as decimal despite its leading zeros; taken as octal it would be 2056.
  EXPECT_EQ(result.code, 4010);
  EXPECT_EQ(result.origin, "Server");
  EXPECT_EQ(result.status, "Error");
  EXPECT_EQ(result.text, "Unrecognized Request Format.");
  EXPECT_EQ(result.userTrace, "A&B<1>");
  EXPECT_FALSE(ParseCmdResponse("<RStream></RStream>", &result));
  EXPECT_EQ(ElementValue(kDocument, "CmdStatus"), "Error");
  EXPECT_EQ(ElementValue(kDocument, "Missing"), "");
}

TEST(LaneClientRequests, PairsAreJoinedWithFsAndFramesPrintReadably) {
  // A "=" inside a value goes out as it is, and no FS follows the last pair.
  EXPECT_EQ(JoinPairs({{"TStream", "Transaction"}, {"Memo", "a=b"}}), "TStream=Transaction\x1CMemo=a=b");
  EXPECT_EQ(JoinPairs({}), "");
  // The literal is split because the zeros would otherwise join the hex escape.
  EXPECT_EQ(Printable("\x1C"
                      "000\x02hi\x03"),
            "<FS>000<STX>hi<ETX>");
}

}  // namespace
