/*
 * Checks that one started crypto service can be shared between threads without a lock on the
 * caller's side. A single thread first records a reference ciphertext and a reference challenge,
 * then six threads repeat the same calls on the same object and compare with those references.
 * This works only because equal input must give equal output; random bytes have no reference and
 * are checked for success alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/CryptoService.h"
#include "platform/KeyStore.h"
#include "platform/Settings.h"
#include "tests/platform/CryptoTestKey.h"
#include "tests/support/TempFolder.h"

// Lane sessions, the transaction side and the portal download use the service at once: each
// result must equal what a lone caller gets.
TEST(CryptoServiceConcurrency, ParallelCallersGetTheSameResultsAsALoneCaller) {
  testsupport::CTempFolder folder;
  testsupport::CWorkFolderScope work(folder.Path());
  const std::string store = folder.Path() + "/keys";
  ASSERT_TRUE(platform::CreatePrivateFolder(store));
  ASSERT_TRUE(cryptotest::WriteTestContainer(store, CCryptoService::kContainerName));
  platform::CSettings settings;
  // The settings are filled before the service starts, and the object is declared before the
  // service so that the pointer handed over outlives it.
  settings.Set("crypto", "lane_passphrase", "lane");
  settings.Set("crypto", "portal_passphrase", "portal");
  settings.Set("crypto", "passphrase_even_add", "1");
  settings.Set("crypto", "passphrase_odd_add", "2");
  CCryptoService service(nullptr, &settings, store);
  ASSERT_TRUE(service.StartCrypto());

  const std::vector<uint8_t> blob = cryptotest::SimpleBlob(cryptotest::kWrapped128Hex);
  const auto size = static_cast<uint32_t>(blob.size());
  const std::string request = "TStream=Transaction\x1CTranCode=Sale\x1CPurchase=10.00";
  std::string expectedHex;
  ASSERT_TRUE(service.EncryptWithSessionKey(blob.data(), size, expectedHex, request));
  unsigned char expectedChallenge[16] = {};
  uint32_t length = 16;
  ASSERT_TRUE(service.EncryptClientChallenge(expectedChallenge, length, 16));

  // Workers count failures here and the main thread asserts once at the end. With 6 threads of 200
  // passes and four checks a pass, plus 200 key checks in thread 0, 5000 checks must hold.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The loop counter is captured by value because it changes while the threads run; the rest is
    // shared by reference and only read, apart from the atomic counter.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string text, hex;
        if (!service.DecryptWithSessionKey(blob.data(), size, expectedHex, text) || text != request) ++failures;
        if (!service.EncryptWithSessionKey(blob.data(), size, hex, request) || hex != expectedHex) ++failures;
        unsigned char challenge[16] = {};
        uint32_t n = 16;
        if (!service.EncryptClientChallenge(challenge, n, 16) ||
            !std::equal(challenge, challenge + 16, expectedChallenge))
          ++failures;
        unsigned char random[16];
        if (!service.GenRandom(sizeof(random), random)) ++failures;
        if (t == 0 && service.GetPublicKeyString().size() != 298) ++failures;
      }
    });
  }
  // The joins must come before the count is read and before the service stops, since the workers
  // still use both.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  service.StopCrypto();
}
