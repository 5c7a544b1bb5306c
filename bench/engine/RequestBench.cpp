// The whole server-side cost of one lane request (decrypt and validate the envelope, build the
// host message, read the host's reply, build and encrypt the lane's reply) beside a bare
// RSA-1024 private decryption, the one expensive step in it, measured in the same run. The two
// are measured in turn, five rounds of one after the other, so each pair sees the same load on
// the machine; prints the median of the five ratios beside the goal of at most 1.2.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/CryptoService.h"
#include "core/Logger.h"
#include "core/TextHelpers.h"
#include "engine/Request.h"
#include "params/ParamStore.h"
#include "platform/Settings.h"
#include "tests/support/TempFolder.h"
#include "tools/lanecrypto/LaneCrypto.h"

namespace {

// Each envelope carries its own session key, and there are more of them than the crypto
// service keeps imported, so every request pays for unwrapping its key once (the first request
// of a lane session); its reply reuses the key.
constexpr size_t kEnvelopeCount = 512;

struct CRequestFixture {
  std::vector<std::string> envelopes;
  std::string hostReply;
};

CRequestFixture& Fixture() {
  static CRequestFixture fixture;
  return fixture;
}

bool PrepareServer(const std::string& folder) {
  platform::CSettings& settings = platform::GetSettings();
  settings.Set("crypto", "key_store_dir", folder + "/keys");
  settings.Set("crypto", "lane_passphrase", "bench lane phrase");
  settings.Set("crypto", "portal_passphrase", "bench portal phrase");
  settings.Set("crypto", "passphrase_even_add", "1");
  settings.Set("crypto", "passphrase_odd_add", "2");
  if (!g_CryptoService.StartCrypto()) return false;

  CParamSettings params;
  params.SetDefaults();
  CParamMap map = params.GetParamMap();
  map[PARAM_MERCHANT_ID].SetValue("99012345678");
  map[PARAM_TERMINAL_ID].SetValue("0001");
  params.SetParamMap(map);
  if (!g_ParamStore.StoreParamSettings(params)) return false;

  lanecrypto::CLanePublicKey server;
  std::string error;
  if (!lanecrypto::ParsePublicKeyText(g_CryptoService.GetPublicKeyString(), &server, &error)) return false;
  const std::string sale = std::string("TStream=Transaction") + FS + "MerchantID=99012345678" + FS +
                           "TranType=PrePaid" + FS + "TranCode=Sale" + FS + "InvoiceNo=100234" + FS +
                           "RefNo=7788990011" + FS + "Track2=6006491234567890=2512101123456789" + FS +
                           "Purchase=25.00" + FS + "OperatorID=CASHIER7" + FS + "Memo=Store 12 lane 3";
  for (size_t i = 0; i < kEnvelopeCount; ++i) {
    const lanecrypto::Bytes sessionKey = lanecrypto::MakeSessionKey();
    lanecrypto::Bytes blob;
    if (!lanecrypto::WrapSessionKey(server, sessionKey, &blob)) return false;
    std::string envelope =
        lanecrypto::BuildRequestEnvelope("LANE03", blob, lanecrypto::EncryptPayload(sessionKey, sale));
    envelope.pop_back();  // the session hands the message over without its ETX
    Fixture().envelopes.push_back(std::move(envelope));
  }
  Fixture().hostReply = std::string("3900") + FS + "38A1B2C3" + FS + "706006491234567890" + FS + "762500" + FS +
                        "BC840" + FS + "805000" + FS + "812500";
  return true;
}

void BM_WholeRequest(benchmark::State& state) {
  size_t next = 0;
  for (auto _ : state) {
    CRequest r;
    r.Load(Fixture().envelopes[next]);
    next = (next + 1) % kEnvelopeCount;
    r.m_strClientId = "127.0.0.1:0012";
    r.CreateHostMessage();
    r.m_HostData.strRawHostReply = Fixture().hostReply;
    r.ParseHostResponse();
    if (r.m_nRequestState != REQSTATE_ACCEPTED) state.SkipWithError("the request was refused");
    benchmark::DoNotOptimize(r.GetResponseText());
  }
}

// The bare RSA-1024 private decryption of a wrapped 16-byte key, straight from the library.
void BM_BareRsa1024PrivateDecrypt(benchmark::State& state) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  std::vector<unsigned char> wrapped(128);
  size_t wrappedLength = wrapped.size();
  const unsigned char secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EVP_PKEY_CTX* encrypt = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(encrypt);
  EVP_PKEY_CTX_set_rsa_padding(encrypt, RSA_PKCS1_PADDING);
  EVP_PKEY_encrypt(encrypt, wrapped.data(), &wrappedLength, secret, sizeof secret);
  EVP_PKEY_CTX_free(encrypt);
  for (auto _ : state) {
    EVP_PKEY_CTX* decrypt = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(decrypt);
    EVP_PKEY_CTX_set_rsa_padding(decrypt, RSA_PKCS1_PADDING);
    unsigned char plain[128];
    size_t plainLength = sizeof plain;
    if (EVP_PKEY_decrypt(decrypt, plain, &plainLength, wrapped.data(), wrappedLength) != 1)
      state.SkipWithError("RSA decryption failed");
    EVP_PKEY_CTX_free(decrypt);
    benchmark::DoNotOptimize(plain);
  }
  EVP_PKEY_free(key);
}

constexpr int kRounds = 5;

// Console output plus the CPU time per iteration of every run, by name.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.iterations > 0) m_cpuPerIteration[run.benchmark_name()] = run.GetAdjustedCPUTime();
  }
  std::map<std::string, double> m_cpuPerIteration;
};

}  // namespace

int main(int argc, char** argv) {
  testsupport::CTempFolder folder;
  testsupport::CWorkFolderScope scope(folder.Path());
  if (!PrepareServer(folder.Path())) {
    std::fprintf(stderr, "could not prepare the crypto service and the merchant parameters\n");
    return 1;
  }
  for (int round = 1; round <= kRounds; ++round) {
    benchmark::RegisterBenchmark(("BM_WholeRequest/round:" + std::to_string(round)).c_str(), BM_WholeRequest);
    benchmark::RegisterBenchmark(("BM_BareRsa1024PrivateDecrypt/round:" + std::to_string(round)).c_str(),
                                 BM_BareRsa1024PrivateDecrypt);
  }
  benchmark::Initialize(&argc, argv);
  CRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<double> ratios;
  for (int round = 1; round <= kRounds; ++round) {
    const auto whole = reporter.m_cpuPerIteration.find("BM_WholeRequest/round:" + std::to_string(round));
    const auto rsa = reporter.m_cpuPerIteration.find("BM_BareRsa1024PrivateDecrypt/round:" + std::to_string(round));
    if (whole != reporter.m_cpuPerIteration.end() && rsa != reporter.m_cpuPerIteration.end() && rsa->second > 0)
      ratios.push_back(whole->second / rsa->second);
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "whole request / bare RSA-1024 private decryption: %.2f (median of %zu rounds, %.2f to %.2f; goal: "
        "at most 1.2)\n",
        ratios[ratios.size() / 2], ratios.size(), ratios.front(), ratios.back());
  }
  g_CryptoService.StopCrypto();
  GetLogger()->Stop();
  return 0;
}
