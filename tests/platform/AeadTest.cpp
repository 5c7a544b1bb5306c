#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Aead.h"
#include "platform/AppendFile.h"
#include "tests/support/TempFolder.h"

namespace {
std::string Key() {
  std::string key;
  EXPECT_TRUE(platform::AeadRandomBytes(key, platform::kAeadKeyBytes));
  return key;
}
}  // namespace

TEST(Aead, SealedMessageOpensUnderItsKeyAndAssociatedDataOnly) {
  const std::string key = Key();
  const std::string message("card 6006491234567890=2512\0tail", 31);
  std::string sealed, opened;
  ASSERT_TRUE(platform::AeadSeal(key, message, "hdr", sealed));
  EXPECT_EQ(sealed.size(), message.size() + platform::kAeadOverheadBytes);
  EXPECT_EQ(sealed.find("6006491234567890"), std::string::npos) << "no clear text in the sealed bytes";
  ASSERT_TRUE(platform::AeadOpen(key, sealed, "hdr", opened));
  EXPECT_EQ(opened, message);

  std::string again;
  ASSERT_TRUE(platform::AeadSeal(key, message, "hdr", again));
  EXPECT_NE(again, sealed) << "a fresh nonce for every message";

  struct Case {
    std::string key, sealed, aad;
    const char* why;
  } refused[] = {
      {Key(), sealed, "hdr", "another key"},
      {key, sealed, "hdx", "other associated data"},
      {key, sealed.substr(0, sealed.size() - 1), "hdr", "cut short"},
      {key, sealed.substr(0, 5), "hdr", "shorter than nonce and tag"},
      {key.substr(1), sealed, "hdr", "key of the wrong size"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(platform::AeadOpen(c.key, c.sealed, c.aad, opened)) << c.why;
    EXPECT_TRUE(opened.empty()) << c.why;
  }
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string flipped = sealed;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(platform::AeadOpen(key, flipped, "hdr", opened)) << "byte " << i;
  }
}

TEST(Aead, EmptyMessageAndWipe) {
  std::string key = Key(), sealed, opened = "x";
  ASSERT_TRUE(platform::AeadSeal(key, "", "", sealed));
  ASSERT_TRUE(platform::AeadOpen(key, sealed, "", opened));
  EXPECT_EQ(opened, "");
  EXPECT_FALSE(platform::AeadSeal("short", "m", "", sealed));
  platform::AeadWipe(key);
  EXPECT_TRUE(key.empty());
}

TEST(AppendFile, AppendsPrivatelyAndKeepsEarlierBytes) {
  testsupport::CTempFolder dir;
  const std::string path = dir.File("journal.dat");
  dir.Write("journal.dat", "old");
  std::filesystem::permissions(path, std::filesystem::perms::all);
  {
    platform::CAppendFile file;
    ASSERT_TRUE(file.Open(path, 0600));
    EXPECT_TRUE(file.Append(std::string("a\0b\n", 4)));
    EXPECT_TRUE(file.Append("c"));
  }
  EXPECT_EQ(dir.Read("journal.dat"), std::string("olda\0b\nc", 8)) << "binary, no line-end translation";
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  platform::CAppendFile none;
  EXPECT_FALSE(none.Open(dir.File("no/such/folder/f"), 0600));
  EXPECT_FALSE(none.Append("x"));
}
