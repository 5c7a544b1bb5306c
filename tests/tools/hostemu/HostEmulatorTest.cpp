// The host emulator against host messages laid out field by field here: balances move as a
// gift-card host moves them, replies carry what the server's reply reader looks for, and
// reversals undo their original exactly once.
#include "tools/hostemu/HostEmulator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using hostemu::CHostEmulator;

// Builds FS-separated host messages from a Msg, hands them to CHostEmulator::Process and splits
// each reply into a map by two-character field code. The tests or their table rows make their own
// emulator with a chosen start balance, so nothing carries over between them. Inside one emulator
// the order matters, because a reversal can match only a sale, reload or cash out that was
// processed before it. The layout tests call CheckHostMessage directly without an emulator, and
// the last test shows how its findings affect Process.
const char FS = '\x1c';
const std::string kCard = "6006491234567890";

// The defaults make a complete keyed sale of 1500, so a test sets only what it is about. Two
// untouched Msg values give the same text, which is how a doubled sale is sent and how a copied
// reversal agrees with its original in time, date, card and amount.
struct Msg {
  std::string type = "0200";
  std::string time = "101500";
  std::string date = "12192026";
  std::string card = kCard;
  bool swiped = false;
  std::string amount = "1500";  // "" leaves out field 04
  std::string reversedType;     // non-empty: a reversal ("0704") of this type
  std::string merchant = "99022879997";
};

std::string Build(const Msg& m) {
  std::string text = "SV." + m.merchant + FS;
  // With reversedType set, type is not sent at all: a cash out reversal goes out as 400704 and
  // names 0600 in F6 at the end.
  text += "40" + (m.reversedType.empty() ? m.type : std::string("0704")) + FS;
  text += "12" + m.time + FS + "13" + m.date + FS;
  // Exactly one card field goes out: track data in 35 for a swipe, the bare number in 70 for a
  // keyed card.
  text += m.swiped ? "35;" + m.card + "=49121010000000000?" : "70" + m.card;
  text += FS;
  // Field 42 repeats the merchant of the prefix and adds five digits, so changing merchant keeps
  // both in step. The operator in 62 is padded to eight characters, the length the layout check
  // asks for.
  text += "42" + m.merchant + "00001" + FS + "44" + FS + "62OP1     " + FS;
  if (!m.amount.empty()) text += "04" + m.amount + FS;
  // The last field has no FS after it, since a trailing FS counts as a layout problem. F6 below
  // therefore brings its own separator in front.
  text += "C0840";
  // "-" sends an empty F6. It needs a mark of its own because an empty reversedType already means
  // that the message is no reversal.
  if (!m.reversedType.empty()) text += FS + std::string("F6") + (m.reversedType == "-" ? "" : m.reversedType);
  return text;
}

// The reply's fields by code (the first of each counts), and the prefix field.
std::map<std::string, std::string> Fields(const std::string& reply) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  bool first = true;
  // The bound includes reply.size() because start lands there after a trailing FS. substr is still
  // legal at that position and gives an empty field, which the length check drops; an empty reply
  // gives only an empty prefix.
  while (start <= reply.size()) {
    size_t end = reply.find(FS, start);
    std::string field = reply.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (first)
      fields["prefix"] = field;
    else if (field.size() >= 2)
      fields.emplace(field.substr(0, 2), field.substr(2));
    first = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

TEST(HostEmulator, MessagesMoveTheBalanceAsAGiftCardHostDoes) {
  struct Case {
    const char* why;
    std::string type;
    std::string amount;
    std::string code;
    int64_t balanceAfter;
    // Balance before the message. It is 10000 in each row because every row gets a new emulator,
    // while field 76 must show the balance afterwards, also on a refusal.
    std::string field75;
  };
  // 10001 is one more than the card holds, so the plain sale gets 01 and takes nothing. The
  // partial sale of 12000 is approved all the same and takes the 10000 that is there.
  const std::vector<Case> cases = {
      {"sale takes the amount", "0200", "1500", "00", 8500, "10000"},
      {"sale above the balance is refused", "0200", "10001", "01", 10000, "10000"},
      {"issue adds", "0100", "2500", "00", 12500, "10000"},
      {"return and reload add", "0300", "700", "00", 10700, "10000"},
      {"void of a sale gives back", "0800", "1500", "00", 11500, "10000"},
      {"void of an issue takes back", "0802", "2500", "00", 7500, "10000"},
      {"void of a reload takes back", "0801", "700", "00", 9300, "10000"},
      {"partial sale takes what there is", "0202", "12000", "00", 0, "10000"},
      {"partial sale within the balance", "0202", "4000", "00", 6000, "10000"},
      {"cash out empties the card", "0600", "", "00", 0, "10000"},
      {"balance inquiry moves nothing", "0400", "", "00", 10000, "10000"},
      {"unknown type", "0999", "100", "06", 10000, "10000"},
      {"amount not digits", "0200", "15.00", "18", 10000, "10000"},
  };
  for (const Case& c : cases) {
    CHostEmulator host(10000);
    Msg m;
    m.type = c.type;
    m.amount = c.amount;
    auto reply = Fields(host.Process(Build(m)));
    // operator[] gives "" for a field the reply lacks, so a missing field fails the comparison.
    EXPECT_EQ(reply["39"], c.code) << c.why;
    EXPECT_EQ(host.Balance(kCard), c.balanceAfter) << c.why;
    EXPECT_EQ(reply["76"], std::to_string(c.balanceAfter)) << c.why;
    EXPECT_EQ(reply["75"], c.field75) << c.why;
    EXPECT_EQ(reply["prefix"], "SV.99022879997") << c.why;
    if (c.code == "00") {
      EXPECT_EQ(reply["70"], kCard) << c.why;
      EXPECT_EQ(reply["38"].size(), 6u) << c.why;
    } else {
      // count is used here because operator[] would insert the very field whose absence is being
      // checked.
      EXPECT_EQ(reply.count("38"), 0u) << c.why;
      EXPECT_EQ(reply.count("70"), 0u) << c.why;
    }
  }
}

TEST(HostEmulator, SwipedAndKeyedCardShareOneBalance) {
  CHostEmulator host(5000);
  Msg swiped;
  // The card number now arrives inside the track data of field 35, and the emulator must find the
  // same account from it: 5000 - 1000 - 500 leaves 3500.
  swiped.swiped = true;
  swiped.amount = "1000";
  EXPECT_EQ(Fields(host.Process(Build(swiped)))["39"], "00");
  Msg keyed;
  keyed.amount = "500";
  EXPECT_EQ(Fields(host.Process(Build(keyed)))["39"], "00");
  EXPECT_EQ(host.Balance(kCard), 3500);
  EXPECT_EQ(host.Balance("6006490000000000"), 5000) << "another card keeps the start balance";
}

TEST(HostEmulator, ReversalUndoesItsOriginalOnce) {
  struct Case {
    const char* why;
    Msg original;
    Msg reversal;
    std::string firstCode;
    int64_t afterFirst;
  };
  Msg sale;
  // The matching reversal is a copy of the sale, and the three variants after it differ from that
  // copy in one value each, so a 33 can come only from that value.
  Msg saleReversal = sale;
  saleReversal.reversedType = "0200";
  Msg otherTime = saleReversal;
  otherTime.time = "101501";
  Msg otherAmount = saleReversal;
  otherAmount.amount = "1600";
  Msg otherType = saleReversal;
  otherType.reversedType = "0300";
  Msg cashOut;
  cashOut.type = "0600";
  // A cash out and its reversal carry no amount, so the emulator has to remember how much was
  // taken to bring the balance from 0 back to 10000.
  cashOut.amount = "";
  Msg cashOutReversal = cashOut;
  cashOutReversal.reversedType = "0600";
  Msg reload;
  // The reload brings 10000 to 11500, and its reversal must subtract the 1500 again.
  reload.type = "0300";
  Msg reloadReversal = reload;
  reloadReversal.reversedType = "0300";
  const std::vector<Case> cases = {
      {"sale reversed", sale, saleReversal, "00", 10000},
      {"another time is no original", sale, otherTime, "33", 8500},
      {"another amount is no original", sale, otherAmount, "33", 8500},
      {"another reversed type is no original", sale, otherType, "33", 8500},
      {"cash out gives the whole balance back", cashOut, cashOutReversal, "00", 10000},
      {"reload reversal takes it back", reload, reloadReversal, "00", 10000},
  };
  for (const Case& c : cases) {
    CHostEmulator host(10000);
    EXPECT_EQ(Fields(host.Process(Build(c.original)))["39"], "00") << c.why;
    auto first = Fields(host.Process(Build(c.reversal)));
    EXPECT_EQ(first["39"], c.firstCode) << c.why;
    EXPECT_EQ(host.Balance(kCard), c.afterFirst) << c.why;
    auto second = Fields(host.Process(Build(c.reversal)));
    // 34 says the original was already undone, 33 that none was found. A reversal that failed with
    // 33 must therefore fail with 33 again and not turn into 34.
    EXPECT_EQ(second["39"], c.firstCode == "00" ? "34" : "33") << c.why;
    EXPECT_EQ(host.Balance(kCard), c.afterFirst) << c.why << ": a second reversal changes nothing";
    // Reversals count under their own type 0704, not the type they reverse, and refused ones count
    // too: two here, three messages with the original.
    EXPECT_EQ(host.CountOfType("0704"), 2u) << c.why;
    EXPECT_EQ(host.MessageCount(), 3u) << c.why;
  }
}

TEST(HostEmulator, ReversalWithoutApprovedOriginalIsAnswered33) {
  CHostEmulator host(1000);
  Msg sale;
  // A declined sale moved no money, so it must not serve as an original; otherwise its reversal
  // would add 5000 that was never taken.
  sale.amount = "5000";  // above the balance: declined
  EXPECT_EQ(Fields(host.Process(Build(sale)))["39"], "01");
  Msg reversal = sale;
  reversal.reversedType = "0200";
  EXPECT_EQ(Fields(host.Process(Build(reversal)))["39"], "33");
  Msg never;
  never.reversedType = "0200";
  never.card = "6006499999999999";
  EXPECT_EQ(Fields(host.Process(Build(never)))["39"], "33");
  EXPECT_EQ(host.Balance(kCard), 1000);
}

TEST(HostEmulator, DoubledOriginalStaysVisibleAfterItsReversals) {
  // A sale sent twice charges twice; its reversal undoes one copy and a resend of the reversal
  // does not hide the second charge.
  CHostEmulator host(10000);
  Msg sale;
  host.Process(Build(sale));
  host.Process(Build(sale));
  Msg reversal = sale;
  reversal.reversedType = "0200";
  EXPECT_EQ(Fields(host.Process(Build(reversal)))["39"], "00");
  EXPECT_EQ(Fields(host.Process(Build(reversal)))["39"], "34");
  // 10000 - 2 * 1500 + 1500 = 8500. The second reversal gets 34 although one of the two identical
  // sales still stands.
  EXPECT_EQ(host.Balance(kCard), 8500);
}

TEST(HostEmulator, ScenarioDeclinesWithTheChosenCode) {
  CHostEmulator host(10000);
  // Code 5 for the next two messages only. It is sent with two digits as 05, whereas 123 below
  // keeps its three.
  host.DeclineNext(5, 2);
  Msg sale;
  EXPECT_EQ(Fields(host.Process(Build(sale)))["39"], "05");
  EXPECT_EQ(Fields(host.Process(Build(sale)))["39"], "05");
  EXPECT_EQ(Fields(host.Process(Build(sale)))["39"], "00");
  host.Decline(123);
  // The new time sets this declined sale apart from the approved one at 101500, which is the one
  // the reversal below has to find.
  sale.time = "101600";
  EXPECT_EQ(Fields(host.Process(Build(sale)))["39"], "123");
  // A reversal follows the reversal rules, not the standing decline.
  Msg reversal;
  reversal.reversedType = "0200";
  EXPECT_EQ(Fields(host.Process(Build(reversal)))["39"], "00");
  host.Approve();
  EXPECT_EQ(Fields(host.Process(Build(sale)))["39"], "00");
  // 10000 - 1500 for the first approval, + 1500 for the reversal, - 1500 for the last sale.
  EXPECT_EQ(host.Balance(kCard), 8500);

  // The messages keep their own merchant number, so they no longer match the emulator's and get
  // 07. Text that cannot be read as a message gets 12.
  host.SetMerchantId("11111111111");
  EXPECT_EQ(Fields(host.Process(Build(sale)))["39"], "07");
  EXPECT_EQ(Fields(host.Process("garbage"))["39"], "12");
}

TEST(HostEmulator, IssueCurrencyFieldsOnApprovals) {
  CHostEmulator host(10000);
  host.SetIssueCurrency("124", "1.3500");
  auto reply = Fields(host.Process(Build(Msg{})));
  EXPECT_EQ(reply["BC"], "124");
  // 80 and 81 hold the balances before and after the sale, 10000 and 8500. The rate in E9 is
  // passed on as text and not applied to them.
  EXPECT_EQ(reply["80"], "10000");
  EXPECT_EQ(reply["81"], "8500");
  EXPECT_EQ(reply["E9"], "1.3500");
}

TEST(HostEmulator, RecordsEveryMessageWithItsParsedFields) {
  CHostEmulator host(10000);
  Msg sale;
  std::string text = Build(sale);
  host.Process(text);
  Msg reversal = sale;
  reversal.reversedType = "0200";
  host.Process(Build(reversal));
  auto record = host.Exchanges();
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0].message, text);
  // Field 42 as a whole, the 11 digits of the merchant and the five after them. The operator below
  // keeps its padding blanks.
  EXPECT_EQ(record[0].parsed.merchantTerminal, "9902287999700001");
  EXPECT_EQ(record[0].parsed.operatorId, "OP1     ");
  // Field 44 is sent without a value and still counts as present.
  EXPECT_TRUE(record[0].parsed.HasField("44"));
  EXPECT_EQ(record[0].parsed.currency, "840");
  EXPECT_FALSE(record[0].reversal);
  EXPECT_TRUE(record[1].reversal);
  EXPECT_EQ(record[1].parsed.reversedType, "0200");
  EXPECT_EQ(record[1].balanceAfter, 10000);
  // Both messages are already recorded, so the wait succeeds even with no time allowed.
  EXPECT_TRUE(host.WaitForMessages(2, 0));
  host.ClearRecord();
  EXPECT_EQ(host.MessageCount(), 0u);
  EXPECT_EQ(host.Balance(kCard), 10000);
}

TEST(HostMessageLayout, WellFormedMessagesHaveNoProblems) {
  std::vector<Msg> messages(8);
  messages[1].swiped = true;
  messages[2].type = "0400";
  messages[2].amount = "";
  messages[3].type = "0600";
  messages[3].amount = "";
  messages[4].reversedType = "0200";
  messages[5].type = "0600";
  messages[5].amount = "";
  messages[5].reversedType = "0600";
  messages[6].reversedType = "-";  // a reversal of a code without a type of its own
  messages[7].type = "0400";       // a code without a type of its own carries an amount
  for (const Msg& m : messages) {
    std::vector<std::string> problems = hostemu::CheckHostMessage(Build(m));
    // problems[0] is read only when the expectation fails, as gtest evaluates the streamed part
    // only then; on success the vector is empty.
    EXPECT_TRUE(problems.empty()) << Build(m) << ": " << problems[0];
  }
  // Written out by hand because Build makes no field 15 or 08. Each literal ends right after \x1c,
  // since digits that followed would be taken into the hex escape. The time 235959 and the date
  // 12312026 are the last valid ones of a day and a year.
  const std::string issue =
      "SV.99022879997\x1c"
      "400100\x1c"
      "12235959\x1c"
      "1312312026\x1c"
      "70" +
      kCard +
      "\x1c"
      "429902287999700001\x1c"
      "44ALT\x1c"
      "62        \x1c"
      "1512345\x1c"
      "08AB12\x1c"
      "042500\x1c"
      "C0124";
  EXPECT_TRUE(hostemu::CheckHostMessage(issue).empty()) << hostemu::CheckHostMessage(issue)[0];
}

TEST(HostMessageLayout, EachDepartureIsNamed) {
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    // A fragment that is no longer in the text, for example after a change to Build, fails here,
    // so a row cannot quietly test an unaltered message.
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const std::string sale = Build(Msg{});
  Msg balance;
  // The default amount of 1500 stays in place, which is the departure this message is for.
  balance.type = "0600";
  Msg saleReversal;
  saleReversal.reversedType = "0200";
  struct Case {
    const char* why;
    std::string message;
    std::string problem;
  };
  // Most rows alter one spot of a valid message. The bad time has minute 60 and the bad date month
  // 20, while the swapped row puts a field 13 where 12 belongs and the time where the date was.
  const std::vector<Case> cases = {
      {"trailing FS", sale + FS, "ends with FS"},
      {"time and date swapped", replace(replace(sale, "12101500", "13XX"), "1312192026", "12101500"), "field 2"},
      {"bad time", replace(sale, "12101500", "12106000"), "HHMMSS"},
      {"bad date", replace(sale, "1312192026", "1320192026"), "MMDDYYYY"},
      {"operator of 7", replace(sale, "62OP1     ", "62OP1    "), "not 8"},
      {"amount before the operator",
       replace(replace(sale, "041500" + std::string(1, FS), ""), "62OP1", "041500" + std::string(1, FS) + "62OP1"),
       "field 7"},
      {"no amount on a sale", replace(sale, "041500" + std::string(1, FS), ""), "no amount"},
      {"cash out with an amount", Build(balance), "carries an amount"},
      {"RefNo on a sale", replace(sale, "041500", "08AB" + std::string(1, FS) + "041500"), "field 08"},
      {"invoice with a letter", replace(sale, "041500", "15A12" + std::string(1, FS) + "041500"), "field 15"},
      {"unknown currency", replace(sale, "C0840", "C0999"), "currency"},
      {"F6 on a sale", sale + FS + "F60200", "F6 outside"},
      {"reversal without F6", replace(Build(saleReversal), std::string(1, FS) + "F60200", ""), "without F6"},
      {"both card fields", replace(sale, "42", "35;1=1?" + std::string(1, FS) + "42"), "exactly one"},
      {"merchant mismatch in 42", replace(sale, "4299022879997", "4211111111111"), "field 42"},
      {"unknown type", replace(sale, "400200", "400999"), "message type"},
  };
  for (const Case& c : cases) {
    std::string all;
    bool found = false;
    // One departure can cause several problems, so it is enough that one of them contains the
    // expected words; the full list is kept for the failure text.
    for (const std::string& problem : hostemu::CheckHostMessage(c.message)) {
      all += problem + "; ";
      if (problem.find(c.problem) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << c.why << ": " << all;
  }
}

TEST(HostEmulator, StrictFormatAnswers12AndEveryProblemIsRecorded) {
  CHostEmulator host(10000);
  std::string bad = Build(Msg{}) + FS;
  // Without strict format a layout problem is only recorded: the sale is approved and takes 1500.
  // In strict mode the same text gets 12 and the balance stays at 8500.
  EXPECT_EQ(Fields(host.Process(bad))["39"], "00");
  host.SetStrictFormat(true);
  EXPECT_EQ(Fields(host.Process(bad))["39"], "12");
  EXPECT_EQ(host.Balance(kCard), 8500);
  std::vector<std::string> problems = host.Problems();
  // Both messages are recorded, the approved and the refused one, each with its running number and
  // type in front.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], "message 1 (0200): ends with FS");
}

}  // namespace
