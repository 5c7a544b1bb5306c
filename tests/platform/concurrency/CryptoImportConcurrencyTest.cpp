/*
 * Imports wrapped keys through one shared context, first one at a time to record what each blob
 * should give, then from six threads at once. Workers compare their results with the recorded ones
 * and only bump an atomic counter, which is read after all of them have been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Thread.h"
#include "tests/platform/CryptoTestKey.h"
#include "tests/support/TempFolder.h"

using namespace platform;

namespace {
// Encrypts 32 zero bytes in place, giving output by which two imported keys can be compared
// without exporting them.
std::vector<uint8_t> KeyStream(const CCryptKey& key) {
  std::vector<uint8_t> data(32, 0);
  size_t n = data.size();
  EXPECT_EQ(kErrorSuccess, key.Encrypt(data.data(), &n, data.size()));
  return data;
}
}  // namespace

// Several threads import through one context at once: whichever of them gets the context's
// reusable decryption and the others, with their own, all get the keys a lone import gives,
// the stand-in key of a badly padded blob included.
TEST(CryptoImportConcurrency, ImportsAtOnceGiveTheKeysOfOneAtATime) {
  testsupport::CTempFolder folder;
  ASSERT_TRUE(cryptotest::WriteTestContainer(folder.Path(), "TestContainer"));
  std::unique_ptr<CCryptContext> context;
  ASSERT_EQ(kErrorSuccess, CCryptContext::Acquire("TestContainer", 0, &context, folder.Path()));

  const std::vector<std::vector<uint8_t>> blobs = {cryptotest::SimpleBlob(cryptotest::kWrapped40Hex),
                                                   cryptotest::SimpleBlob(cryptotest::kWrapped128Hex),
                                                   cryptotest::SimpleBlob(cryptotest::kWrappedBadPaddingHex)};
  std::vector<std::vector<uint8_t>> expected;
  for (const auto& blob : blobs) {
    std::unique_ptr<CCryptKey> key;
    ASSERT_EQ(kErrorSuccess, context->ImportKey(blob.data(), blob.size(), &key));
    expected.push_back(KeyStream(*key));
  }

  constexpr int kThreads = 6;
  constexpr int kImports = 60;
  std::atomic<int> wrong{0};
  std::vector<std::unique_ptr<CThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<CThread>());
    // The thread number is captured by value because the loop changes it; everything else is
    // shared by reference and outlives the joins.
    ASSERT_TRUE(threads.back()->Start([&, t] {
      for (int i = 0; i < kImports; ++i) {
        // Neighbouring threads start on different blobs: with three blobs, thread 4 begins at
        // index 1. Over 60 rounds each thread imports every blob 20 times.
        const size_t which = static_cast<size_t>(t + i) % blobs.size();
        std::unique_ptr<CCryptKey> key;
        if (context->ImportKey(blobs[which].data(), blobs[which].size(), &key) != kErrorSuccess || !key ||
            KeyStream(*key) != expected[which])
          wrong.fetch_add(1);
      }
    }));
  }
  for (auto& thread : threads) thread->Join();
  EXPECT_EQ(0, wrong.load());
}
