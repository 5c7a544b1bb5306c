/*
 * Checks how text is made fit for the log: card data is overwritten with X, and what is too long
 * is cut. The masking tests run tables of input and expected text through one helper. Their rows
 * differ in how a value is found: by its key, by a long run of digits, or by the element around
 * it. The last two tests use LoggedCopy, which must mask first and cut second.
 */
#include "engine/LogMask.h"

#include <gtest/gtest.h>

#include "core/TextHelpers.h"
#include "engine/CmdResponse.h"

namespace {

std::string Pairs(std::initializer_list<std::string> pairs) {
  std::string text;
  for (const std::string& p : pairs) {
    if (!text.empty()) text += FS;
    text += p;
  }
  return text;
}

struct MaskCase {
  std::string in, out, why;
};

void ExpectMasked(const MaskCase& c) {
  const std::string masked = MaskCardDataForLog(c.in);
  EXPECT_EQ(masked, c.out) << c.why;
  // One X stands for one byte, so this also catches an expected text in the table with an X too
  // many or too few.
  EXPECT_EQ(masked.size(), c.in.size()) << c.why;
}

TEST(LogMask, CardFieldsAreOverwrittenInPlace) {
  // The key decides how much of a value survives. Track2 keeps up to four characters before the
  // first '=' and each '=' itself, so 16 digits become 12 X and 7890. Track1 keeps only digits
  // among the last four before '^': B123 becomes X123. A blank after '=' belongs to the value, so
  // ExpDate with a blank and 1225 gives five X.
  const MaskCase cases[] = {
      {Pairs({"Track2=6006491234567890=251299912345", "X=1"}), Pairs({"Track2=XXXXXXXXXXXX7890=XXXXXXXXXXXX", "X=1"}),
       "track: the four digits before '=' and each '=' stay"},
      {"Track2=6006491234567890=2512=99", "Track2=XXXXXXXXXXXX7890=XXXX=XX", "every '=' of the track stays"},
      {"Track2=123=45", "Track2=123=XX", "fewer than four before '='"},
      {"Track2=60064912345678", "Track2=XXXXXXXXXX5678", "a track without '=' ending the text"},
      {"Track2=;6006491234567890=25121010000?", "Track2=XXXXXXXXXXXXX7890=XXXXXXXXXXXX", "track with sentinels"},
      {Pairs({"AcctNo=6006491234567890", "Purchase=1.00"}), Pairs({"AcctNo=XXXXXXXXXXXX7890", "Purchase=1.00"}),
       "account: the last four stay"},
      {"AcctNo=1234", "AcctNo=1234", "four characters or fewer stay"},
      {Pairs({"ExpDate=1225", "CVVData=123"}), Pairs({"ExpDate=XXXX", "CVVData=XXX"}), "expiry and CVV whole"},
      {Pairs({"Track2=6006491234567890=2512", "AcctNo=6006491234567890"}),
       Pairs({"Track2=XXXXXXXXXXXX7890=XXXX", "AcctNo=XXXXXXXXXXXX7890"}), "both keys"},
      {Pairs({"AcctNo=1111222233334444", "AcctNo=5555666677778888", "CVVData=1", "CVVData=22"}),
       Pairs({"AcctNo=XXXXXXXXXXXX4444", "AcctNo=XXXXXXXXXXXX8888", "CVVData=X", "CVVData=XX"}),
       "every occurrence, not only the first"},
      {Pairs({"acctno=60064912345", "EXPDATE=1225", "cvvData=123"}),
       Pairs({"acctno=XXXXXXX2345", "EXPDATE=XXXX", "cvvData=XXX"}), "keys in any case"},
      {Pairs({"AcctNo =60064912345", "ExpDate\t= 1225", "TRACK2  =123=45"}),
       Pairs({"AcctNo =XXXXXXX2345", "ExpDate\t=XXXXX", "TRACK2  =123=XX"}), "blanks around '='"},
      {"Track1=%B6006491234567890^HOLDER/A B^25121010000?",
       "Track1=" + std::string(14, 'X') + "7890" + std::string(24, 'X'),
       "track 1: only the card number's last four digits stay"},
      {"track1=B123^NAME^2512", "track1=X123XXXXXXXXXX", "track 1 with a short number"},
      {"Track1=no separator 12", "Track1=" + std::string(13, 'X') + "12", "track 1 without '^'"},
      {Pairs({"TranCode=Sale", "Memo=hi"}), Pairs({"TranCode=Sale", "Memo=hi"}), "nothing to mask"},
  };
  for (const MaskCase& c : cases) ExpectMasked(c);
}

TEST(LogMask, LongDigitRunsKeepOnlyTheirLastFour) {
  // The limit lies between 12 and 13 digits: 600649123456 stays, as a 12-digit invoice number
  // must, while 6006491234567 becomes nine X and 4567. No key is needed, so a number glued to LANE
  // is caught too.
  const MaskCase cases[] = {
      {Pairs({"LANE6006491234567890", "CardNum=6006491234567"}),
       Pairs({"LANEXXXXXXXXXXXX7890", "CardNum=XXXXXXXXX4567"}),
       "a card number in the header and under an unknown key"},
      {"600649123456", "600649123456", "twelve digits stay"},
      {"60064912345678901234567", "XXXXXXXXXXXXXXXXXXX4567", "a run longer than a card number"},
      {Pairs({"Purchase=123456.78", "InvoiceNo=123456789012", "MerchantID=99032159997", "SequenceNo=000123"}),
       Pairs({"Purchase=123456.78", "InvoiceNo=123456789012", "MerchantID=99032159997", "SequenceNo=000123"}),
       "amounts, invoice, merchant and sequence numbers stay"},
  };
  for (const MaskCase& c : cases) ExpectMasked(c);
}

TEST(LogMask, ValueInsideAnElementEndsAtItsClosingTag) {
  // Inside an element the value ends at the closing tag. The row with </b> shows the other case:
  // no <b> was opened, so the value runs to the end of the text, the last four characters that
  // stay are the tag itself, and all 16 digits become X.
  const MaskCase cases[] = {
      {"<UserTraceData>AcctNo=6006491234567890</UserTraceData>\r\n\t</CmdResponse>",
       "<UserTraceData>AcctNo=XXXXXXXXXXXX7890</UserTraceData>\r\n\t</CmdResponse>", "account in an element"},
      {std::string("<UserTraceData>LANE03") + FS + "AcctNo=6006491234567890" + FS + "ExpDate=1225</UserTraceData>",
       std::string("<UserTraceData>LANE03") + FS + "AcctNo=XXXXXXXXXXXX7890" + FS + "ExpDate=XXXX</UserTraceData>",
       "FS-separated values inside an element"},
      {"<TextResponse>Track2=6006491234567890=2512</TextResponse>",
       "<TextResponse>Track2=XXXXXXXXXXXX7890=XXXX</TextResponse>", "track in an element"},
      {"<a>x</a>AcctNo=6006491234567890</b>", "<a>x</a>AcctNo=XXXXXXXXXXXXXXXX</b>",
       "not inside an element: to the end"},
      {"<a>AcctNo=12345678</a><a>AcctNo=87654321</a>", "<a>AcctNo=XXXX5678</a><a>AcctNo=XXXX4321</a>",
       "the same element twice"},
  };
  for (const MaskCase& c : cases) ExpectMasked(c);
}

TEST(LogMask, ReplyRefNoShowsOnlyItsClosingStars) {
  // The stars just before the closing tag stay and the digits in front of them become X, even in a
  // value as short as 1234. Without a closing tag nothing is masked.
  const MaskCase cases[] = {
      {"<RefNo>600649123456****</RefNo>", "<RefNo>XXXXXXXXXXXX****</RefNo>", "the reply RefNo"},
      {"<RefNo>123****</RefNo><RefNo>99****</RefNo>", "<RefNo>XXX****</RefNo><RefNo>XX****</RefNo>", "each of them"},
      {"<RefNo>****</RefNo>", "<RefNo>****</RefNo>", "only the stars"},
      {"<RefNo>1234</RefNo>", "<RefNo>XXXX</RefNo>", "without stars: all of it"},
      {"<RefNo>12", "<RefNo>12", "not closed"},
  };
  for (const MaskCase& c : cases) ExpectMasked(c);
}

TEST(LogMask, ResponseDocumentMasksTheEchoedHeaderLikeTheAcknowledgement) {
  // The card number appears bare behind LANE and again under a lower-case key. CVVData comes last
  // so that its value touches the closing tag, where masking has to stop.
  const std::string header =
      std::string("LANE6006491234567890") + FS + "acctno = 6006491234567890" + FS + "CVVData=123";
  const std::string document = CCmdResponse().Set(0, "S", "Queued:045:000", header);
  const std::string logged = LoggedCopy(document);
  EXPECT_EQ(logged, MaskCardDataForLog(document));
  EXPECT_EQ(logged.find("600649123456"), std::string::npos);
  EXPECT_NE(logged.find("LANEXXXXXXXXXXXX7890"), std::string::npos);
  // The value is a blank plus 16 digits, 17 characters, hence 13 X before 7890.
  EXPECT_NE(logged.find("acctno =XXXXXXXXXXXXX7890"), std::string::npos);
  EXPECT_NE(logged.find("</UserTraceData>\r\n\t</CmdResponse>\r\n</RStream>"), std::string::npos);
}

TEST(LogMask, LongMessageKeepsItsStartAndSaysWhatWasLeftOut) {
  const std::string exact(kMaxLoggedMessageBytes, 'a');
  EXPECT_EQ(CutForLog(exact), exact);

  const std::string longer = std::string(kMaxLoggedMessageBytes, 'b') + std::string(10000, 'c');
  EXPECT_EQ(CutForLog(longer), std::string(kMaxLoggedMessageBytes, 'b') + "... [10000 more bytes not logged]");

  // A key block whose end the cut removed goes too, or the logger would keep it whole.
  const std::string opened = std::string(100, 'd') + DC1 + std::string(kMaxLoggedMessageBytes, 'e') + DC2;
  // The kept part ends before DC1, so the count covers DC1, the e's and DC2: the limit plus 2
  // bytes.
  EXPECT_EQ(CutForLog(opened),
            std::string(100, 'd') + "... [" + std::to_string(opened.size() - 100) + " more bytes not logged]");

  // Masking comes first, so a card number that straddles the cut is masked in what is kept.
  const std::string straddling = std::string(kMaxLoggedMessageBytes - 10, 'f') + "AcctNo=6006491234567890";
  // Cutting first would leave AcctNo=600, a value of three characters, which the account rule lets
  // stand.
  EXPECT_EQ(LoggedCopy(straddling).substr(kMaxLoggedMessageBytes - 10, 10), "AcctNo=XXX");
  const std::string bare = std::string(kMaxLoggedMessageBytes - 6, 'f') + "6006491234567890";
  // Cutting first would leave 600649, six digits, too few for the digit rule.
  EXPECT_EQ(LoggedCopy(bare).substr(kMaxLoggedMessageBytes - 6, 6), "XXXXXX");
}

}  // namespace
