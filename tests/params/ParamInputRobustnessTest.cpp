// Texts from outside (portal replies, a stored file someone edited) made of random runs of the
// characters that matter to the parsers: whatever they hold, the result is one of the outcomes
// the checks promise, and every accepted value passes its own format.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/TextHelpers.h"
#include "params/ParamDownload.h"
#include "params/ParamSettings.h"
#include "tests/params/ParamTestSupport.h"

namespace {
std::string RandomText(std::mt19937& random, const std::string& alphabet, size_t maxLength) {
  std::uniform_int_distribution<size_t> length(0, maxLength), pick(0, alphabet.size() - 1);
  std::string text(length(random), ' ');
  for (char& c : text) c = alphabet[pick(random)];
  return text;
}

// A good reply of the local defaults, each item ended by FS.
std::string GoodBody(const CParamSettings& local) {
  std::string body;
  for (const auto& [n, entry] : local.GetParamMap()) {
    const CParamFormat& f = entry.GetFormat();
    body += std::to_string(n) + "=x|" + f.GetTypeCode() + "|" + std::to_string(f.GetMinLength()) + "|" +
            std::to_string(f.GetMaxLength()) + "|" + entry.GetValue() + FS;
  }
  return body;
}

// The text with a few characters replaced, inserted or removed.
std::string Mutated(std::mt19937& random, std::string text, const std::string& alphabet) {
  std::uniform_int_distribution<int> edits(1, 3), kind(0, 2);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (int e = edits(random); e > 0 && !text.empty(); --e) {
    const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(random);
    switch (kind(random)) {
      case 0:
        text[at] = alphabet[pick(random)];
        break;
      case 1:
        text.insert(at, 1, alphabet[pick(random)]);
        break;
      default:
        text.erase(at, 1);
        break;
    }
  }
  return text;
}

void ExpectEveryValueValid(const CParamMap& map) {
  for (const auto& [n, entry] : map) EXPECT_TRUE(entry.IsValidValue(entry.GetValue())) << n;
}
}  // namespace

TEST(ParamInputRobustness, RandomDownloadRepliesGiveAResultOrAMessage) {
  paramtest::InstallDefaults();
  const CParamSettings local = paramtest::Defaults();
  const std::string alphabet = std::string("0123456789|=;-+ NSAYx\x7F\x80") + FS;
  const std::string good = GoodBody(local);
  std::mt19937 random(20261219);
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string body = round % 2 == 0 ? RandomText(random, alphabet, 400) : Mutated(random, good, alphabet);
    CParamDownloadResult result;
    CParamMap params;
    if (result.ParseParamDownload(body, local, params)) {
      ++accepted;
      EXPECT_EQ(params.GetCount(), 22u);
      ExpectEveryValueValid(params);
    } else {
      EXPECT_EQ(params.GetCount(), 0u);
      EXPECT_TRUE(!result.GetMessage().empty() || !result.GetError().empty()) << body;
    }
  }
  EXPECT_GT(accepted, 0) << "some harmless edits must still pass";
}

TEST(ParamInputRobustness, RandomStoredTextsLeaveACompleteValidSet) {
  paramtest::InstallDefaults();
  const std::string alphabet = "0123456789;3NY$ abcXYZ\t\x80";
  std::mt19937 random(19122026);
  for (int round = 0; round < 3000; ++round) {
    std::string text = RandomText(random, alphabet, 600);
    if (round % 2 == 0) text = "3;" + text;
    CParamSettings set;
    set.FromDelimited(text);
    EXPECT_EQ(set.GetParamMap().GetCount(), 22u);
    ExpectEveryValueValid(set.GetParamMap());
  }
}
