/*
 * Runs a table of request texts through MaskRequestForLog and compares each result with the exact
 * text expected. A case holds one key and value, or several joined by Pairs with the FS separator,
 * plus a reason that is printed when the case fails. Masking has to swap characters one for one,
 * so the length is checked besides the text.
 */
#include "posserver/RequestMask.h"

#include <gtest/gtest.h>

#include "core/TextHelpers.h"

namespace {

std::string Pairs(std::initializer_list<std::string> pairs) {
  std::string text;
  for (const std::string& p : pairs) {
    // The separator goes in front of a pair once there is text before it, so a single pair has no
    // FS.
    if (!text.empty()) text += FS;
    text += p;
  }
  return text;
}

TEST(RequestMask, CardDataIsOverwrittenInPlace) {
  // In the first case the 16 digits become twelve X and 7890, and the 12 characters after '='
  // become twelve X.
  struct Case {
    std::string in, out, why;
  } cases[] = {
      {Pairs({"Track2=6006491234567890=251299912345", "X=1"}), Pairs({"Track2=XXXXXXXXXXXX7890=XXXXXXXXXXXX", "X=1"}),
       "track: the four digits before '=' and each '=' stay"},
      {"Track2=6006491234567890=2512=99", "Track2=XXXXXXXXXXXX7890=XXXX=XX", "every '=' of the track stays"},
      {"Track2=123=45", "Track2=123=XX", "fewer than four before '='"},
      {"Track2=60064912345678", "Track2=XXXXXXXXXX5678", "a track without '=' ending the text"},
      {Pairs({"AcctNo=6006491234567890", "Purchase=1.00"}), Pairs({"AcctNo=XXXXXXXXXXXX7890", "Purchase=1.00"}),
       "account: the last four stay"},
      {"AcctNo=1234", "AcctNo=1234", "four characters or fewer stay"},
      {Pairs({"ExpDate=1225", "CVVData=123"}), Pairs({"ExpDate=XXXX", "CVVData=XXX"}), "expiry and CVV whole"},
      {Pairs({"Track2=6006491234567890=2512", "AcctNo=6006491234567890"}),
       Pairs({"Track2=XXXXXXXXXXXX7890=XXXX", "AcctNo=XXXXXXXXXXXX7890"}), "both keys"},
      {Pairs({"AcctNo=1111222233334444", "AcctNo=5555666677778888", "CVVData=1", "CVVData=22"}),
       Pairs({"AcctNo=XXXXXXXXXXXX4444", "AcctNo=XXXXXXXXXXXX8888", "CVVData=X", "CVVData=XX"}),
       "every occurrence, not only the first"},
      {Pairs({"TranCode=Sale", "Memo=hi"}), Pairs({"TranCode=Sale", "Memo=hi"}), "nothing to mask"},
  };
  for (const Case& c : cases) {
    std::string masked = MaskRequestForLog(c.in);
    EXPECT_EQ(masked, c.out) << c.why;
    EXPECT_EQ(masked.size(), c.in.size()) << c.why;
  }
}

}  // namespace
