// What a request costs the crypto service: the first import of a lane's new session key (an
// RSA-1024 private decryption) plus decrypting a typical 300-byte request, beside a bare OpenSSL
// RSA-1024 PKCS#1 v1.5 private decryption of a wrapped key. Every iteration of the first-import
// case brings a blob the service has not seen (more blobs than its key cache holds, taken in
// turn), so it pays for the unwrap; the cached case (the same blob again, as a lane's later
// requests and its reply do) is shown beside it. The goal is a first-import ratio under 1.3: the
// service's own work (blob checks, implicit rejection, RC4, hex, the lock) must stay small next
// to the RSA operation.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/CryptoService.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "tools/lanecrypto/LaneCrypto.h"

namespace {

// Four times the service's key cache: taken in turn, a blob is always gone from the cache by the
// time it comes round again.
constexpr size_t kNewBlobCount = 4 * CCryptoService::kSessionKeyCacheSize;

// A service started on a fresh key store in a temporary folder, a lane session key wrapped
// under its public key, and a 300-byte request encrypted under that key.
struct Fixture {
  std::string folder;
  platform::CSettings settings;
  std::unique_ptr<CCryptoService> service;
  lanecrypto::Bytes blob;
  lanecrypto::Bytes wrappedBigEndian;
  std::string requestHex;
  // Distinct session keys, each with the request encrypted under it.
  std::vector<lanecrypto::Bytes> newBlobs;
  std::vector<std::string> newRequestHex;
  EVP_PKEY* privateKey = nullptr;
  bool ready = false;

  Fixture() {
    char name[] = "/tmp/tessgate-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    folder = name;
    settings.Set("crypto", "lane_passphrase", "bench lane phrase");
    settings.Set("crypto", "portal_passphrase", "bench portal phrase");
    settings.Set("crypto", "passphrase_even_add", "1");
    settings.Set("crypto", "passphrase_odd_add", "2");
    service = std::make_unique<CCryptoService>(nullptr, &settings, folder + "/keys");
    if (!service->StartCrypto()) return;

    lanecrypto::CLanePublicKey key;
    std::string error;
    if (!lanecrypto::ParsePublicKeyText(service->GetPublicKeyString(), &key, &error)) return;
    const lanecrypto::Bytes session = lanecrypto::MakeSessionKey();
    if (!lanecrypto::WrapSessionKey(key, session, &blob)) return;
    wrappedBigEndian.assign(blob.rbegin(), blob.rend() - 12);
    std::string request = "TStream=Transaction\x1CTranType=PrePaid\x1CTranCode=Sale\x1CMerchantID=123456789012\x1C";
    request +=
        "InvoiceNo=000123\x1CRefNo=000123\x1CPurchase=10.00\x1C"
        "AcctNo=6006491234567890123\x1CMemo=";
    request.resize(300, 'm');
    requestHex = lanecrypto::EncryptPayload(session, request);
    for (size_t i = 0; i < kNewBlobCount; ++i) {
      const lanecrypto::Bytes other = lanecrypto::MakeSessionKey();
      lanecrypto::Bytes wrapped;
      if (!lanecrypto::WrapSessionKey(key, other, &wrapped)) return;
      newBlobs.push_back(std::move(wrapped));
      newRequestHex.push_back(lanecrypto::EncryptPayload(other, request));
    }

    // The same key pair, read from the container file, for the bare OpenSSL decryption.
    const std::optional<std::string> text =
        platform::ReadWholeFile(folder + "/keys/" + CCryptoService::kContainerName + ".key");
    if (!text) return;
    const size_t pem = text->find("-----BEGIN");
    if (pem == std::string::npos) return;
    BIO* bio = BIO_new_mem_buf(text->data() + pem, static_cast<int>(text->size() - pem));
    privateKey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ready = privateKey != nullptr;
  }

  ~Fixture() {
    if (service) service->StopCrypto();
    EVP_PKEY_free(privateKey);
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
};

Fixture& GetFixture() {
  static Fixture fixture;
  return fixture;
}

void BM_ServiceFirstImportAndDecrypt300(benchmark::State& state) {
  Fixture& f = GetFixture();
  if (!f.ready) {
    state.SkipWithError("fixture failed");
    return;
  }
  std::string text;
  static size_t next = 0;  // carries on across runs, so no blob comes round while still cached
  for (auto _ : state) {
    const lanecrypto::Bytes& blob = f.newBlobs[next];
    if (!f.service->DecryptWithSessionKey(blob.data(), static_cast<uint32_t>(blob.size()), f.newRequestHex[next],
                                          text)) {
      state.SkipWithError("decryption failed");
      return;
    }
    next = (next + 1) % f.newBlobs.size();
    benchmark::DoNotOptimize(text.data());
  }
}

void BM_ServiceCachedKeyDecrypt300(benchmark::State& state) {
  Fixture& f = GetFixture();
  if (!f.ready) {
    state.SkipWithError("fixture failed");
    return;
  }
  std::string text;
  for (auto _ : state) {
    if (!f.service->DecryptWithSessionKey(f.blob.data(), static_cast<uint32_t>(f.blob.size()), f.requestHex, text)) {
      state.SkipWithError("decryption failed");
      return;
    }
    benchmark::DoNotOptimize(text.data());
  }
}

void BM_BareOpenSslRsa1024PrivateDecrypt(benchmark::State& state) {
  Fixture& f = GetFixture();
  if (!f.ready) {
    state.SkipWithError("fixture failed");
    return;
  }
  unsigned char out[128];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.privateKey, nullptr);
    size_t length = sizeof(out);
    if (ctx == nullptr || EVP_PKEY_decrypt_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx, out, &length, f.wrappedBigEndian.data(), f.wrappedBigEndian.size()) != 1 ||
        length != 16) {
      EVP_PKEY_CTX_free(ctx);
      state.SkipWithError("RSA decryption failed");
      return;
    }
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
}

// The console report, plus the time per iteration of each benchmark for the ratio.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred && run.iterations > 0) m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& Times() const { return m_times; }

private:
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  // Five rounds of the three in turn, so each round's ratios compare runs under the same load.
  constexpr int kRounds = 5;
  const auto name = [](const char* base, int round) { return std::string(base) + "/round:" + std::to_string(round); };
  for (int round = 1; round <= kRounds; ++round) {
    benchmark::RegisterBenchmark(name("BM_ServiceFirstImportAndDecrypt300", round).c_str(),
                                 BM_ServiceFirstImportAndDecrypt300);
    benchmark::RegisterBenchmark(name("BM_ServiceCachedKeyDecrypt300", round).c_str(), BM_ServiceCachedKeyDecrypt300);
    benchmark::RegisterBenchmark(name("BM_BareOpenSslRsa1024PrivateDecrypt", round).c_str(),
                                 BM_BareOpenSslRsa1024PrivateDecrypt);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& times = reporter.Times();
  std::vector<double> firstRatios, cachedRatios, firstTimes;
  for (int round = 1; round <= kRounds; ++round) {
    const auto first = times.find(name("BM_ServiceFirstImportAndDecrypt300", round));
    const auto cached = times.find(name("BM_ServiceCachedKeyDecrypt300", round));
    const auto bare = times.find(name("BM_BareOpenSslRsa1024PrivateDecrypt", round));
    if (first == times.end() || cached == times.end() || bare == times.end() || bare->second <= 0) continue;
    firstRatios.push_back(first->second / bare->second);
    cachedRatios.push_back(cached->second / bare->second);
    firstTimes.push_back(first->second);
  }
  if (!firstRatios.empty()) {
    const auto median = [](std::vector<double> values) {
      std::sort(values.begin(), values.end());
      return values[values.size() / 2];
    };
    const double ratio = median(firstRatios);
    std::printf("first import of a new session key + 300-byte decryption: %.0f ns (median of %zu rounds)\n",
                median(firstTimes), firstTimes.size());
    std::printf("first-import ratio to a bare RSA-1024 private decryption: %.3f (goal: under 1.3)%s\n", ratio,
                ratio < 1.3 ? "" : "  ** ABOVE GOAL **");
    std::printf("cached key + 300-byte decryption, ratio %.3f (a lane's later requests and its reply)\n",
                median(cachedRatios));
  }
  benchmark::Shutdown();
  return 0;
}
