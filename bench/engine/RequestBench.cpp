// The whole server-side cost of one lane request (decrypt and validate the envelope, build the
// host message, read the host's reply, build and encrypt the lane's reply) beside a bare
// RSA-1024 private decryption, the one expensive step in it, measured in the same run. The two
// are timed in turn, one request then one bare decryption, so both see the same load on the
// machine from moment to moment; the pairs are summed in blocks of 64 (each block holds the
// periodic costs of both, such as the RSA blinding's renewal) and the median of the blocks'
// ratios is printed beside the goal of at most 1.2, so a block the scheduler interrupted does
// not move the figure. The per-operation times of both are shown as well.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/crypto/BareRsa.h"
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

// One whole request, from the envelope to the encrypted reply; false when it was refused.
bool WholeRequest(size_t which) {
  CRequest r;
  r.Load(Fixture().envelopes[which]);
  r.m_strClientId = "127.0.0.1:0012";
  r.CreateHostMessage();
  r.m_HostData.strRawHostReply = Fixture().hostReply;
  r.ParseHostResponse();
  benchmark::DoNotOptimize(r.GetResponseText());
  return r.m_nRequestState == REQSTATE_ACCEPTED;
}

constexpr int kPairsPerBlock = 64;
constexpr int kBlocks = 48;

struct CPairedFigures {
  std::vector<double> blockRatios;
  double wholeNs = 0;
  double bareNs = 0;
};

CPairedFigures& Figures() {
  static CPairedFigures figures;
  return figures;
}

void BM_WholeRequestBesideBareRsa(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  bench::CBareRsa bare;
  CPairedFigures& figures = Figures();
  figures = {};
  size_t next = 0;
  int pairsInBlock = 0;
  Clock::duration blockWhole{}, blockBare{}, allWhole{}, allBare{};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!WholeRequest(next)) state.SkipWithError("the request was refused");
    const Clock::time_point middle = Clock::now();
    if (!bare.Decrypt()) state.SkipWithError("RSA decryption failed");
    const Clock::time_point end = Clock::now();
    next = (next + 1) % kEnvelopeCount;
    blockWhole += middle - start;
    blockBare += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (++pairsInBlock == kPairsPerBlock) {
      figures.blockRatios.push_back(static_cast<double>(blockWhole.count()) / static_cast<double>(blockBare.count()));
      allWhole += blockWhole;
      allBare += blockBare;
      blockWhole = blockBare = {};
      pairsInBlock = 0;
    }
  }
  const double pairs = static_cast<double>(figures.blockRatios.size()) * kPairsPerBlock;
  if (pairs > 0) {
    figures.wholeNs = std::chrono::duration<double, std::nano>(allWhole).count() / pairs;
    figures.bareNs = std::chrono::duration<double, std::nano>(allBare).count() / pairs;
    state.counters["whole_request_ns"] = figures.wholeNs;
    state.counters["bare_rsa_ns"] = figures.bareNs;
  }
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::CTempFolder folder;
  testsupport::CWorkFolderScope scope(folder.Path());
  if (!PrepareServer(folder.Path())) {
    std::fprintf(stderr, "could not prepare the crypto service and the merchant parameters\n");
    return 1;
  }
  benchmark::RegisterBenchmark("BM_WholeRequestBesideBareRsa", BM_WholeRequestBesideBareRsa)
      ->UseManualTime()
      ->Iterations(static_cast<benchmark::IterationCount>(kPairsPerBlock) * kBlocks);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::vector<double> ratios = Figures().blockRatios;
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("whole request %.0f ns, bare RSA-1024 private decryption %.0f ns\n", Figures().wholeNs,
                Figures().bareNs);
    std::printf(
        "whole request / bare RSA-1024 private decryption: %.2f (median of %zu blocks of %d pairs, %.2f to %.2f; "
        "goal: at most 1.2)\n",
        ratios[ratios.size() / 2], ratios.size(), kPairsPerBlock, ratios.front(), ratios.back());
  }
  g_CryptoService.StopCrypto();
  GetLogger()->Stop();
  return 0;
}
