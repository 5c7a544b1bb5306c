#include "engine/LogMask.h"

#include <gtest/gtest.h>

#include "core/TextHelpers.h"
#include "engine/CmdResponse.h"
#include "engine/Request.h"

namespace {

TEST(LogMask, ValueInsideAnElementEndsAtItsClosingTag) {
  struct Case {
    std::string in, out, why;
  } cases[] = {
      {"<UserTraceData>AcctNo=6006491234567890</UserTraceData>\r\n\t</CmdResponse>",
       "<UserTraceData>AcctNo=XXXXXXXXXXXX7890</UserTraceData>\r\n\t</CmdResponse>", "account in an element"},
      {std::string("<UserTraceData>LANE03") + FS + "AcctNo=6006491234567890" + FS + "ExpDate=1225</UserTraceData>",
       std::string("<UserTraceData>LANE03") + FS + "AcctNo=XXXXXXXXXXXX7890" + FS + "ExpDate=XXXX</UserTraceData>",
       "FS-separated values inside an element"},
      {"<TextResponse>Track2=6006491234567890=2512</TextResponse>",
       "<TextResponse>Track2=XXXXXXXXXXXX7890=XXXX</TextResponse>", "track in an element"},
      {"<a>x</a>AcctNo=6006491234567890</b>", "<a>x</a>AcctNo=XXXXXXXXXXXXXXXX</b>",
       "not inside an element: to the end"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskCardDataForLog(c.in), c.out) << c.why;
}

TEST(LogMask, ResponseDocumentMasksTheEchoedHeaderLikeTheAcknowledgement) {
  const std::string header = std::string("LANE03") + FS + "AcctNo=6006491234567890" + FS + "CVVData=123";
  const std::string document = CCmdResponse().Set(0, "S", "Queued:045:000", header);
  const std::string logged = CRequest::MaskResponseForLog(document);
  EXPECT_EQ(logged, MaskCardDataForLog(document));
  EXPECT_EQ(logged.find("600649123456"), std::string::npos);
  EXPECT_NE(logged.find("XXXXXXXXXXXX7890"), std::string::npos);
  EXPECT_NE(logged.find("</UserTraceData>\r\n\t</CmdResponse>\r\n</RStream>"), std::string::npos);
}

TEST(LogMask, LongMessageKeepsItsStartAndSaysWhatWasLeftOut) {
  const std::string exact(kMaxLoggedMessageBytes, 'a');
  EXPECT_EQ(CutForLog(exact), exact);

  const std::string longer = std::string(kMaxLoggedMessageBytes, 'b') + std::string(10000, 'c');
  EXPECT_EQ(CutForLog(longer), std::string(kMaxLoggedMessageBytes, 'b') + "... [10000 more bytes not logged]");

  // A key block whose end the cut removed goes too, or the logger would keep it whole.
  const std::string opened = std::string(100, 'd') + DC1 + std::string(kMaxLoggedMessageBytes, 'e') + DC2;
  EXPECT_EQ(CutForLog(opened),
            std::string(100, 'd') + "... [" + std::to_string(opened.size() - 100) + " more bytes not logged]");

  // Masking comes first, so a card number that straddles the cut is masked in what is kept.
  const std::string straddling = std::string(kMaxLoggedMessageBytes - 10, 'f') + "AcctNo=6006491234567890";
  EXPECT_EQ(LoggedCopy(straddling).substr(kMaxLoggedMessageBytes - 10, 10), "AcctNo=XXX");
}

}  // namespace
