// What a request costs the crypto service: importing the lane's session key (an RSA-1024
// private decryption) plus decrypting a typical 300-byte request, beside a bare OpenSSL
// RSA-1024 PKCS#1 v1.5 private decryption of the same wrapped key. The goal is a ratio under
// 1.3: the service's own work (blob checks, implicit rejection, RC4, hex, the lock) must stay
// small next to the RSA operation.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "core/CryptoService.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "tools/lanecrypto/LaneCrypto.h"

namespace {

// A service started on a fresh key store in a temporary folder, a lane session key wrapped
// under its public key, and a 300-byte request encrypted under that key.
struct Fixture {
  std::string folder;
  platform::CSettings settings;
  std::unique_ptr<CCryptoService> service;
  lanecrypto::Bytes blob;
  lanecrypto::Bytes wrappedBigEndian;
  std::string requestHex;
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

void BM_ServiceSessionImportAndDecrypt300(benchmark::State& state) {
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
BENCHMARK(BM_ServiceSessionImportAndDecrypt300);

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
BENCHMARK(BM_BareOpenSslRsa1024PrivateDecrypt);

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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& times = reporter.Times();
  const auto service = times.find("BM_ServiceSessionImportAndDecrypt300");
  const auto bare = times.find("BM_BareOpenSslRsa1024PrivateDecrypt");
  if (service != times.end() && bare != times.end() && bare->second > 0) {
    const double ratio = service->second / bare->second;
    std::printf("session import + 300-byte decryption: %.0f ns; bare RSA-1024 private decryption: %.0f ns\n",
                service->second, bare->second);
    std::printf("ratio: %.3f (goal: under 1.3)%s\n", ratio, ratio < 1.3 ? "" : "  ** ABOVE GOAL **");
  }
  benchmark::Shutdown();
  return 0;
}
