// Lane sessions and transaction threads work on their own records at the same time, sharing
// only the crypto service, the parameter store and the logger: every reply must still decrypt
// under its own lane's session key and carry that lane's own data.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/CryptoService.h"
#include "core/TextHelpers.h"
#include "engine/Request.h"
#include "params/ParamStore.h"
#include "platform/Settings.h"
#include "tests/support/TempFolder.h"
#include "tools/lanecrypto/LaneCrypto.h"

TEST(RequestConcurrency, ParallelRequestsKeepTheirOwnKeysAndFields) {
  testsupport::CTempFolder folder;
  testsupport::CWorkFolderScope scope(folder.Path());
  platform::CSettings& settings = platform::GetSettings();
  // The key folder lies in the temporary folder, so keys made here stay apart from those of other
  // runs.
  settings.Set("crypto", "key_store_dir", folder.Path() + "/keys");
  settings.Set("crypto", "lane_passphrase", "concurrency lane phrase");
  settings.Set("crypto", "portal_passphrase", "concurrency portal phrase");
  settings.Set("crypto", "passphrase_even_add", "1");
  settings.Set("crypto", "passphrase_odd_add", "2");
  ASSERT_TRUE(g_CryptoService.StartCrypto());
  lanecrypto::CLanePublicKey server;
  std::string error;
  ASSERT_TRUE(lanecrypto::ParsePublicKeyText(g_CryptoService.GetPublicKeyString(), &server, &error)) << error;

  constexpr int kThreads = 4;
  constexpr int kRequests = 40;
  // The threads make no test assertions. A request that fails at some step is simply not counted,
  // and the total then falls short of 160.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const lanecrypto::Bytes key = lanecrypto::MakeSessionKey();
        lanecrypto::Bytes blob;
        if (!lanecrypto::WrapSessionKey(server, key, &blob)) continue;
        // Unique across threads, as i stays below 1000: thread 2, request 5 gives 2005. A reply
        // carrying another request's data is therefore noticed.
        const std::string invoice = std::to_string(t * 1000 + i);
        const std::string sale = std::string("TStream=Transaction") + FS + "MerchantID=1" + FS + "TranType=PrePaid" +
                                 FS + "TranCode=Sale" + FS + "InvoiceNo=" + invoice + FS + "RefNo=1" + FS +
                                 "AcctNo=6006491234567890" + FS + "Purchase=1.00";
        std::string envelope =
            lanecrypto::BuildRequestEnvelope("L" + invoice, blob, lanecrypto::EncryptPayload(key, sale));
        // Load is given the envelope without its last byte.
        envelope.pop_back();
        CRequest r;
        r.Load(envelope);
        if (r.m_nRequestState != REQSTATE_ACCEPTED) continue;
        CRequest worker = r;  // the copy a transaction thread works on
        worker.CreateHostMessage();
        // Takes the place of the host's answer, so no connection is needed.
        worker.m_HostData.strRawHostReply = std::string("3900") + FS + "761000";
        worker.ParseHostResponse();
        const std::string frame = worker.GetResponseText();
        std::string reply;
        // The encrypted part lies between the first 5 bytes and the last one: a frame of 106 bytes
        // yields 100. The size check comes first because the unsigned subtraction would wrap on a
        // shorter frame.
        if (frame.size() > 6 && lanecrypto::DecryptReply(key, frame.substr(5, frame.size() - 6), &reply) &&
            reply.find("<InvoiceNo>" + invoice + "</InvoiceNo>") != std::string::npos &&
            reply.find("<UserTraceData>L" + invoice + "</UserTraceData>") != std::string::npos)
          ++good;
      }
    });
  }
  // The threads use the crypto service and this function's locals, so they must end before the
  // count is read and the service stopped.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kRequests);
  g_CryptoService.StopCrypto();
}
