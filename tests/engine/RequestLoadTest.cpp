// The lane's request envelope and the checks of the decrypted key=value text.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/TextHelpers.h"
#include "engine/CmdResponseCodes.h"
#include "engine/Request.h"

namespace {

// As a string, FS can be added to a literal; a literal plus a bare character would be pointer
// arithmetic.
std::string Fs() { return std::string(1, FS); }

// '|' stands for FS, '^' for STX, '{' for DC1 and '}' for DC2.
std::string Wire(std::string text) {
  for (char& c : text) {
    if (c == '|') c = FS;
    if (c == '^') c = STX;
    if (c == '{') c = DC1;
    if (c == '}') c = DC2;
  }
  return text;
}

}  // namespace

TEST(RequestEnvelope, RefusalsAndTypes) {
  // The code tells how far the unwrapping got. 4010 means no usable envelope or type; types 0, 1
  // and E are recognised but refused with 4005, 4006 and 4004; type 2 goes on to the key block,
  // where a missing, empty, odd, unclosed or unusable key gives 4011. In LANE7^|2 the STX stands
  // before FS, so it belongs to the header and nothing follows the type: 4010. H|2^ has its STX in
  // place and fails only at the key.
  struct Case {
    const char* why;
    std::string message;
    int state;
    int error;
    // Without FS, or without STX, the whole message is echoed; otherwise the header is the part
    // before the first FS, which may be empty.
    std::string header;
  } cases[] = {
      {"no FS: whole message echoed", "LANE7^2{AB}CD", REQSTATE_ERROR, 4010, "LANE7^2{AB}CD"},
      {"FS without STX: whole message echoed", "LANE7|2xyz", REQSTATE_ERROR, 4010, "LANE7|2xyz"},
      {"ends right after the type", "LANE7^|2", REQSTATE_ERROR, 4010, "LANE7^"},
      {"empty message", "", REQSTATE_ERROR, 4010, ""},
      {"lower-case cancel", "H|a^", REQSTATE_ERROR, 4010, "H"},
      {"unknown type", "H|Z^", REQSTATE_ERROR, 4010, "H"},
      {"clear text", "H|0^x", REQSTATE_ERROR, 4005, "H"},
      {"old client", "H|1^x", REQSTATE_ERROR, 4006, "H"},
      {"weak encryption", "H|E^x", REQSTATE_ERROR, 4004, "H"},
      {"no key block", "H|2^ABCD", REQSTATE_ERROR, 4011, "H"},
      {"STX as the only character after the type", "H|2^", REQSTATE_ERROR, 4011, "H"},
      {"empty key", "H|2^{}ABCD", REQSTATE_ERROR, 4011, "H"},
      {"odd key", "H|2^{ABC}ABCD", REQSTATE_ERROR, 4011, "H"},
      {"DC2 only before DC1", "H|2^}AB{ABCD", REQSTATE_ERROR, 4011, "H"},
      {"DC1 without DC2", "H|2^{ABABCD", REQSTATE_ERROR, 4011, "H"},
      {"key that is no session key", "H|2^{0102}ABCD", REQSTATE_ERROR, 4011, "H"},
      {"empty header", "|0^", REQSTATE_ERROR, 4005, ""},
  };
  for (const auto& c : cases) {
    CRequest r;
    r.Load(Wire(c.message));
    EXPECT_EQ(r.m_nRequestState, c.state) << c.why;
    EXPECT_EQ(r.m_nErrorCode, c.error) << c.why;
    EXPECT_EQ(r.m_strEnvelopeHeader, Wire(c.header)) << c.why;
    EXPECT_EQ(r.m_nTranCode, TRAN_NONE) << c.why;
  }
}

TEST(RequestEnvelope, CancelMarkerIsKeptRawAndUnparsed) {
  CRequest r;
  // The message has a key block and a TranCode on purpose: type A must leave both alone, so the
  // text stays whole, header included, the session key stays empty and no transaction code is set.
  const std::string raw = Wire("LANE|A^{0102}TranCode=Sale");
  r.Load(raw);
  EXPECT_EQ(r.m_nRequestState, REQSTATE_CANCEL);
  EXPECT_EQ(r.GetRequestText(), raw);
  EXPECT_EQ(r.m_strEnvelopeHeader, "LANE");
  EXPECT_TRUE(r.m_strSessionKey.empty());
  EXPECT_EQ(r.m_nTranCode, TRAN_NONE);
}

TEST(RequestEnvelope, SessionKeyIsCutFromWhereverItStands) {
  for (const char* message : {"H|2^{A1B2}C3D4", "H|2^C3D4{A1B2}", "H|2{A1B2}^C3D4", "H{A1B2}|2^C3D4"}) {
    CRequest r;
    std::string text = Wire(message);
    // Cuts the block out of the text it is given, so the test needs a string of its own and looks
    // at it again after the call.
    ASSERT_TRUE(r.ExtractSessionKey(text)) << message;
    EXPECT_EQ(r.m_strSessionKey, "A1B2") << message;
    EXPECT_EQ(text.substr(text.find(STX) + 1), "C3D4") << message;
  }
}

TEST(RequestEnvelope, HostileSizesNeverCrash) {
  // 32767 is odd, so as a key this fails on its digit count. The 32766 F's below are even in
  // number and must fail as a session key instead, and the 0xFF bytes are no hex digits at all.
  const std::string big(32767, 'A');
  const std::vector<std::string> messages = {
      big,
      Wire("H|2^{") + big + Wire("}") + big,
      Wire("H|2^{") + std::string(32766, 'F') + Wire("}") + std::string(32767, 'F'),
      Wire("H|2^{") + std::string(256, '\xFF') + Wire("}") + std::string(256, '\0'),
      std::string(32767, FS),
      std::string(32767, STX),
      std::string(32767, DC1),
  };
  for (const auto& m : messages) {
    CRequest r;
    r.Load(m);
    EXPECT_EQ(r.m_nRequestState, REQSTATE_ERROR);
    EXPECT_TRUE(r.m_nErrorCode == 4010 || r.m_nErrorCode == 4011) << r.m_nErrorCode;
  }
}

// --- Checks of the decrypted key=value text ---

namespace {

using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A keyed sale that passes the checks, so a case has to name only what it changes. The values are
// optional only to share a type with the changes.
const Pairs kSale = {
    {"TStream", "Transaction"},     {"MerchantID", "12345"}, {"TranType", "PrePaid"},
    {"TranCode", "Sale"},           {"InvoiceNo", "1001"},   {"RefNo", "1001"},
    {"AcctNo", "6006491234567890"}, {"ExpDate", "1225"},     {"Purchase", "12.34"},
};

// The sale with some keys changed (a value) or removed (nullopt), in the order given.
std::string RequestText(const Pairs& changes, const Pairs& base = kSale) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Reads the value without testing it, so a base must not contain nullopt.
  for (const auto& [key, value] : base) pairs.emplace_back(key, *value);
  for (const auto& [key, value] : changes) {
    // A changed key keeps its place, a new one goes to the end, and nullopt for a key that is not
    // there does nothing.
    bool found = false;
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
      if (it->first != key) continue;
      found = true;
      if (value)
        it->second = *value;
      else
        pairs.erase(it);
      // The loop has to end here, because erase has made the iterator invalid.
      break;
    }
    if (!found && value) pairs.emplace_back(key, *value);
  }
  std::string text;
  for (const auto& [key, value] : pairs) text += key + "=" + value + Fs();
  // The loop put FS after each pair, so the last one is taken off. An empty text has none, and
  // pop_back on it would be undefined.
  if (!text.empty()) text.pop_back();
  return text;
}

// A record whose envelope was unwrapped and decrypted into the given text.
CRequest Validated(const std::string& text) {
  CRequest r;
  // ParseAndValidate works only on an accepted record, so the state is set by hand in place of
  // Load.
  r.m_nRequestState = REQSTATE_ACCEPTED;
  r.m_strRequest = text;
  r.ParseAndValidate();
  return r;
}

}  // namespace

TEST(RequestValidation, RefusalTable) {
  const std::string longCard(39, '5');
  // Rows with two faults fix the order of the checks: TStream comes before MerchantID, and the
  // presence of RefNo before the value of TranType, so Credit without RefNo gives 4023 and not
  // 100201. An amount needs digits, a point and two decimals in at most nine characters: 123456.00
  // passes, 1234567.00 does not. Zero is refused for Sale but not for Balance or CashOut, and of
  // these three only Balance may omit the amount. Cards may have 4 to 38 characters.
  struct Case {
    const char* why;
    Pairs changes;
    int error;  // 0: accepted
  } cases[] = {
      {"a good keyed sale", {}, 0},
      {"TStream missing", {{"TStream", std::nullopt}}, 4019},
      {"TStream missing beats every later check", {{"TStream", std::nullopt}, {"MerchantID", std::nullopt}}, 4019},
      {"TStream Admin", {{"TStream", "Admin"}}, 100221},
      {"TStream empty", {{"TStream", ""}}, 100221},
      {"MerchantID missing", {{"MerchantID", std::nullopt}}, 4018},
      {"MerchantID empty is present", {{"MerchantID", ""}}, 0},
      {"TranType missing", {{"TranType", std::nullopt}}, 100201},
      {"InvoiceNo missing", {{"InvoiceNo", std::nullopt}}, 4022},
      {"RefNo missing", {{"RefNo", std::nullopt}}, 4023},
      {"TranType Credit, after the invoice checks", {{"TranType", "Credit"}, {"RefNo", std::nullopt}}, 4023},
      {"TranType Credit", {{"TranType", "Credit"}}, 100201},
      {"TranCode missing", {{"TranCode", std::nullopt}}, 100219},
      {"TranCode lower case", {{"TranCode", "sale"}}, 100219},
      {"TranCode of another tender", {{"TranCode", "PreAuth"}}, 100219},
      {"no card", {{"AcctNo", std::nullopt}}, 100204},
      {"keyed expiry of 3", {{"ExpDate", "122"}}, 100205},
      {"keyed expiry of 5", {{"ExpDate", "12255"}}, 100205},
      {"keyed without expiry", {{"ExpDate", std::nullopt}}, 0},
      {"swiped with a bad expiry", {{"Track2", "6006491234567890=2512"}, {"ExpDate", "1"}}, 0},
      {"card of 3", {{"AcctNo", "123"}}, 100204},
      {"card of 4", {{"AcctNo", "1234"}}, 0},
      {"card of 38", {{"AcctNo", std::string(38, '5')}}, 0},
      {"card of 39", {{"AcctNo", longCard}}, 100204},
      {"track of 39 beats a good account", {{"Track2", longCard}}, 100204},
      {"sale of zero", {{"Purchase", "0.00"}}, 100208},
      {"balance of zero", {{"TranCode", "Balance"}, {"Purchase", "0.00"}}, 0},
      {"cash-out of zero", {{"TranCode", "CashOut"}, {"Purchase", "0.00"}}, 0},
      {"one decimal", {{"Purchase", "12.3"}}, 100211},
      {"no point", {{"Purchase", "1234"}}, 100211},
      {"letters", {{"Purchase", "1a.00"}}, 100211},
      {"ten characters", {{"Purchase", "1234567.00"}}, 100211},
      {"nine characters", {{"Purchase", "123456.00"}}, 0},
      {"negative amount", {{"Purchase", "-5.00"}}, 100211},
      {"minus inside", {{"Purchase", "1-2.00"}}, 100211},
      {"minus at the end", {{"Purchase", "12.00-"}}, 100211},
      {"negative balance", {{"TranCode", "Balance"}, {"Purchase", "-0.01"}}, 100211},
      {"plus sign", {{"Purchase", "+5.00"}}, 100211},
      {"sale without amount", {{"Purchase", std::nullopt}}, 100211},
      {"balance without amount", {{"TranCode", "Balance"}, {"Purchase", std::nullopt}}, 0},
      {"cash-out without amount", {{"TranCode", "CashOut"}, {"Purchase", std::nullopt}}, 100211},
      {"void without AuthCode", {{"TranCode", "VoidSale"}}, 100206},
      {"void issue without AuthCode", {{"TranCode", "VoidIssue"}}, 100206},
      {"void return without AuthCode", {{"TranCode", "VoidReturn"}}, 100206},
      {"void reload without AuthCode", {{"TranCode", "VoidReload"}}, 100206},
      {"void with AuthCode", {{"TranCode", "VoidSale"}, {"AuthCode", "A1"}}, 0},
      {"sale ignores AuthCode", {{"AuthCode", "A1"}}, 0},
  };
  for (const auto& c : cases) {
    const CRequest r = Validated(RequestText(c.changes));
    if (c.error == 0) {
      EXPECT_EQ(r.m_nRequestState, REQSTATE_ACCEPTED) << c.why << " error " << r.m_nErrorCode;
      EXPECT_NE(r.m_nTranCode, TRAN_NONE) << c.why;
      EXPECT_EQ(r.m_strCardType, "PrePaid") << c.why;
    } else {
      // A refused record must not look like a transaction: its code is TRAN_NONE and its word
      // INVALID, even when the TranCode sent was a good one.
      EXPECT_EQ(r.m_nRequestState, REQSTATE_ERROR) << c.why;
      EXPECT_EQ(r.m_nErrorCode, c.error) << c.why;
      EXPECT_EQ(r.m_nTranCode, TRAN_NONE) << c.why;
      EXPECT_EQ(r.m_strTranCode, "INVALID") << c.why;
    }
  }
}

TEST(RequestValidation, EveryTranCodeWordSelectsItsInternalCode) {
  const std::map<std::string, int> words = {
      {"Issue", 60},      {"VoidIssue", 61},  {"Sale", 62},    {"Return", 63},    {"Reload", 64},  {"VoidSale", 65},
      {"VoidReturn", 66}, {"VoidReload", 67}, {"Balance", 68}, {"NoNSFSale", 69}, {"CashOut", 70},
  };
  for (const auto& [word, code] : words) {
    // AuthCode goes with each word because the voids, 61 and 65 to 67, demand it; the other words
    // must leave the field empty.
    const CRequest r = Validated(RequestText({{"TranCode", word}, {"AuthCode", "AUTH"}}));
    EXPECT_EQ(r.m_nRequestState, REQSTATE_ACCEPTED) << word;
    EXPECT_EQ(r.m_nTranCode, code) << word;
    EXPECT_EQ(r.m_strTranCode, word);
    EXPECT_EQ(r.m_strAuthCode, code == 61 || (code >= 65 && code <= 67) ? "AUTH" : "") << word;
  }
}

TEST(RequestValidation, TrackAndExpiryRules) {
  // A track has the year first, the record the month first: 2512 becomes 1225 and 3001 becomes
  // 0130. The halves are only swapped, not checked as a date, so 6789 becomes 8967. With fewer
  // than four characters after '=' the expiry stays empty and the sale is still accepted; the
  // ExpDate of 1225 in the base text does not step in.
  struct Case {
    const char* why;
    Pairs changes;
    // The last of these is the card data as sent: the whole track, or the account number when
    // keyed.
    std::string acct, exp, card;
    bool swiped;
  } cases[] = {
      {"track: year 25 month 12 becomes month first",
       {{"Track2", "6006491234567890=2512101"}},
       "6006491234567890",
       "1225",
       "6006491234567890=2512101",
       true},
      {"track with exactly four after '='",
       {{"Track2", "6006491234567890=2512"}},
       "6006491234567890",
       "1225",
       "6006491234567890=2512",
       true},
      {"track cut to three after '='",
       {{"Track2", "6006491234567890=251"}},
       "6006491234567890",
       "",
       "6006491234567890=251",
       true},
      {"track without '='", {{"Track2", "6006491234567890"}}, "6006491234567890", "", "6006491234567890", true},
      {"track wins over AcctNo and ignores ExpDate",
       {{"Track2", "1111222233334444=3001"}, {"ExpDate", "0199"}},
       "1111222233334444",
       "0130",
       "1111222233334444=3001",
       true},
      {"track split at the first '='", {{"Track2", "12345=6789=0000"}}, "12345", "8967", "12345=6789=0000", true},
      {"keyed keeps ExpDate as sent", {}, "6006491234567890", "1225", "6006491234567890", false},
      {"keyed account with '=' is not split", {{"AcctNo", "1234=5678"}}, "1234=5678", "1225", "1234=5678", false},
      {"keyed without ExpDate", {{"ExpDate", std::nullopt}}, "6006491234567890", "", "6006491234567890", false},
  };
  for (const auto& c : cases) {
    const CRequest r = Validated(RequestText(c.changes));
    ASSERT_EQ(r.m_nRequestState, REQSTATE_ACCEPTED) << c.why;
    EXPECT_EQ(r.m_strAcctNo, c.acct) << c.why;
    EXPECT_EQ(r.m_strExpDate, c.exp) << c.why;
    EXPECT_EQ(r.m_strCardData, c.card) << c.why;
    EXPECT_EQ(r.m_bSwiped, c.swiped) << c.why;
  }
}

TEST(RequestValidation, AmountRules) {
  // The point is dropped and leading zeros stay, so 0.01 becomes 001 and 000.10 becomes 00010. A
  // balance without Purchase ends up as 000, the same as 0.00.
  struct Case {
    const char* tranCode;
    std::optional<std::string> purchase;
    const char* minorUnits;
  } cases[] = {
      {"Sale", "12.34", "1234"},   {"Sale", "0.01", "001"},          {"Sale", "123456.78", "12345678"},
      {"Sale", "000.10", "00010"}, {"Balance", std::nullopt, "000"}, {"Balance", "0.00", "000"},
      {"CashOut", "0.00", "000"},  {"CashOut", "5.00", "500"},       {"Issue", "25.00", "2500"},
  };
  for (const auto& c : cases) {
    const CRequest r = Validated(RequestText({{"TranCode", c.tranCode}, {"Purchase", c.purchase}}));
    ASSERT_EQ(r.m_nRequestState, REQSTATE_ACCEPTED) << c.tranCode << " " << c.purchase.value_or("none");
    EXPECT_EQ(r.m_strPurchaseAmount, c.minorUnits);
    EXPECT_EQ(r.m_strAuthorizeAmount, c.minorUnits);
  }
  // Called directly, the conversion refuses nothing: signs and extra points are just dropped, and
  // turning them away is left to the validation. An empty text gives two zeros, not the three of
  // 0.00.
  EXPECT_EQ(CRequest::AmountToMinorUnits("12.34"), "1234");
  EXPECT_EQ(CRequest::AmountToMinorUnits("0.00"), "000");
  EXPECT_EQ(CRequest::AmountToMinorUnits(""), "00");
  EXPECT_EQ(CRequest::AmountToMinorUnits("+-1.2.3"), "123");
}

TEST(RequestValidation, FieldsAreClippedAndLaterPairsWin) {
  // InvoiceNo, RefNo and OperatorID keep their ends, the last 12, 16 and 20 characters; Memo and
  // AuthCode keep their starts, the first 20 and 12. The second Memo replaces the first, and the
  // odd pieces behind it must not cause a refusal.
  const CRequest r = Validated(RequestText({
                                   {"InvoiceNo", "123456789012345"},
                                   {"RefNo", "ABCDEFGHIJ1234567890"},
                                   {"OperatorID", "OPERATOR-0123456789-XYZ"},
                                   {"Memo", "first memo"},
                                   {"TranCode", "VoidSale"},
                                   {"AuthCode", "AUTH5678901234567890"},
                               }) +
                               Fs() + "Memo=a memo that runs past twenty" + Fs() + "no equals sign here" + Fs() +
                               "=empty key" + Fs() + "Unknown=x=y");
  ASSERT_EQ(r.m_nRequestState, REQSTATE_ACCEPTED);
  EXPECT_EQ(r.m_strInvoiceNo, "456789012345");
  EXPECT_EQ(r.m_strRefNo, "EFGHIJ1234567890");
  EXPECT_EQ(r.m_strOperatorId, "RATOR-0123456789-XYZ");
  EXPECT_EQ(r.m_strMemo, "a memo that runs pas");
  EXPECT_EQ(r.m_strAuthCode, "AUTH56789012");

  // Three entries remain: B has no '=' and is dropped, C is split at its first '=', z sits under
  // the empty key, the second A replaces the first, and the FS at the end adds nothing.
  const auto pairs = CRequest::SplitPairs(Wire("A=1|B|C=x=y|=z|A=2|"));
  EXPECT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs.at("A"), "2");
  EXPECT_EQ(pairs.at("C"), "x=y");
  EXPECT_EQ(pairs.at(""), "z");
}

TEST(RequestValidation, KeysAreCaseSensitive) {
  const CRequest r = Validated(RequestText({{"TStream", std::nullopt}, {"tstream", "Transaction"}}));
  EXPECT_EQ(r.m_nErrorCode, 4019);
}

TEST(RequestValidation, GarbageTextIsRefusedWithoutCrash) {
  // None of these yields a TStream key, hence 4019 for each. The last one has the word but no '='
  // after it, so it is no pair.
  const std::vector<std::string> texts = {
      "",
      std::string(32767, '\0'),
      std::string(32767, '='),
      std::string(32767, FS),
      "\xFF\xFE\x80=\x01" + Fs() + "TStream",
  };
  for (const auto& t : texts) {
    const CRequest r = Validated(t);
    EXPECT_EQ(r.m_nRequestState, REQSTATE_ERROR);
    EXPECT_EQ(r.m_nErrorCode, 4019);
  }
}

TEST(RequestValidation, OnlyAnAcceptedEnvelopeIsParsed) {
  CRequest r;
  r.m_nRequestState = REQSTATE_CANCEL;
  // This is a good sale, so only the cancel state can be what keeps it from being parsed.
  r.m_strRequest = RequestText({});
  r.ParseAndValidate();
  EXPECT_EQ(r.m_nRequestState, REQSTATE_CANCEL);
  EXPECT_EQ(r.m_nTranCode, TRAN_NONE);
}
