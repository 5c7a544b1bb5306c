// The host road under load: N lanes (1, 50, 200) log in, then each sends Sales through the lane
// server, the ValueLink worker (a TLS connection and a stored pending reversal per Sale) and
// the Datawire simulator, which answers at once. Two shapes of load: back to back (pace 0: the
// next Sale as soon as the reply of the last is in, which saturates the server and measures its
// capacity) and paced (each lane starts a Sale every `pace` ms, as tills do, which measures what
// one transaction costs under that load). Reported: transactions per second, errors (a reply
// that is not an approval, or none), and the server-added latency per transaction, p50 and p99:
// the lane's round trip less the simulator's own time for that transaction (time a record waits
// for a request-thread slot counts as added), with the simulator's own p50 beside it.
//
// --sustained runs the sustained case instead (not part of the default run: it takes over a
// minute): the lane-server and datawire-sim programs in processes of their own, 200 lanes paced
// at one Sale per 500 ms for 60 s (--sustained-seconds=N for another length), printing tx/s
// against what was offered, server-added p50, p99 and max over the whole run, errors, and the
// server process's CPU time per Sale in bare RSA-1024 private operations timed in the same run.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/crypto/BareRsa.h"
#include "bench/hostroad/SustainedSite.h"
#include "bench/lanes/BenchServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSalesBackToBack = 25;
constexpr int kSalesPaced = 10;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What the lanes of one run saw.
struct CLaneRun {
  std::map<std::string, double> roundTrips;  // ms, by invoice
  int errors = 0;
  int done = 0;
  double seconds = 0;  // from the first Sale's start to the last reply
};

// Logs `lanes` lanes in, then runs `sales` Sales on each (paced every paceMs, or back to back);
// clockStarts runs just before the first Sale.
CLaneRun DriveLanes(int port, int lanes, int paceMs, int sales, int runId, const std::function<void()>& clockStarts) {
  CLaneRun outcome;
  std::mutex lock;
  std::atomic<int> errors{0}, done{0};
  std::vector<std::unique_ptr<laneclient::CLaneClient>> clients(static_cast<size_t>(lanes));
  for (int l = 0; l < lanes; ++l) {  // logged in before the clock starts
    auto lane = std::make_unique<laneclient::CLaneClient>();
    lane->SetTimeoutMs(60000);
    std::string error;
    bool nonceOk = false;
    if (!lane->Connect("127.0.0.1", static_cast<uint16_t>(port), &error) || !lane->ReadGreeting(&error) ||
        lane->Login(bench::Secrets(), &nonceOk, &error) != 2000) {
      std::fprintf(stderr, "lane %d: %s\n", l, error.c_str());
      errors.fetch_add(1);
      continue;
    }
    clients[static_cast<size_t>(l)] = std::move(lane);
  }

  clockStarts();
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int l = 0; l < lanes; ++l) {
    if (!clients[static_cast<size_t>(l)]) continue;
    threads.emplace_back([&, l] {
      laneclient::CLaneClient& lane = *clients[static_cast<size_t>(l)];
      std::map<std::string, double> mine;
      // Paced lanes start spread over one period, as tills would.
      Clock::time_point next = Clock::now() + std::chrono::milliseconds(paceMs * l / std::max(1, lanes));
      for (int r = 0; r < sales; ++r) {
        if (paceMs > 0) {
          std::this_thread::sleep_until(next);
          next += std::chrono::milliseconds(paceMs);
        }
        char invoice[32];
        std::snprintf(invoice, sizeof(invoice), "2%d%03d%04d", runId, l, r);
        std::string error;
        laneclient::CLaneFrame ack, reply;
        laneclient::CCmdResult result;
        const Clock::time_point sent = Clock::now();
        if (!lane.SendRequest("ROAD", bench::SalePairs(invoice), &error) || !lane.ReadFrame(&ack) ||
            !lane.ReadFrame(&reply)) {
          errors.fetch_add(1);
          break;
        }
        const double trip = Ms(Clock::now() - sent);
        if (!laneclient::ParseCmdResponse(reply.text, &result) || result.status != "Approved") {
          errors.fetch_add(1);
          continue;
        }
        mine[invoice] = trip;
        done.fetch_add(1);
      }
      std::lock_guard<std::mutex> guard(lock);
      outcome.roundTrips.insert(mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.errors = errors.load();
  outcome.done = done.load();
  return outcome;
}

// The server-added time of each Sale the simulator timed (round trip less its own time); the
// simulator's own times go to *simOwn.
std::vector<double> AddedMs(const CLaneRun& run, const std::map<std::string, double>& simMs,
                            std::vector<double>* simOwn) {
  std::vector<double> added;
  for (const auto& [invoice, trip] : run.roundTrips) {
    auto it = simMs.find(invoice);
    if (it == simMs.end()) continue;
    added.push_back(trip - it->second);
    simOwn->push_back(it->second);
  }
  return added;
}

void BM_HostRoad(benchmark::State& state) {
  bench::CBenchServer& server = bench::Server();
  if (!server.started) {
    state.SkipWithError("the lane server did not start");
    return;
  }
  const int lanes = static_cast<int>(state.range(0));
  const int paceMs = static_cast<int>(state.range(1));
  const int sales = paceMs > 0 ? kSalesPaced : kSalesBackToBack;
  static std::atomic<int> run{0};

  for (auto _ : state) {
    const CLaneRun outcome = DriveLanes(server.stack.GetPort(), lanes, paceMs, sales, run.fetch_add(1), [] {});
    std::vector<double> simOwn;
    const std::vector<double> added = AddedMs(outcome, server.SimMillisByInvoice(), &simOwn);
    server.sim.ClearRecord();
    state.counters["pace_ms"] = paceMs;
    state.counters["lanes"] = lanes;
    state.counters["errors"] = outcome.errors;
    state.counters["tx_per_s"] = outcome.seconds > 0 ? outcome.done / outcome.seconds : 0;
    state.counters["added_p50_ms"] = Percentile(added, 0.50);
    state.counters["added_p99_ms"] = Percentile(added, 0.99);
    state.counters["sim_p50_ms"] = Percentile(simOwn, 0.50);
  }
}

// The CPU time of one bare RSA-1024 private operation on this thread, in seconds: the median of
// a few rounds, so a neighbour's burst on the shared machine weighs less.
double RsaPrivateOpSeconds() {
  const bench::CBareRsa rsa;
  constexpr int kRounds = 5;
  constexpr int kOpsPerRound = 400;
  std::vector<double> perOp;
  for (int round = 0; round < kRounds; ++round) {
    timespec before{}, after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    for (int i = 0; i < kOpsPerRound; ++i) rsa.Decrypt();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    const double seconds =
        static_cast<double>(after.tv_sec - before.tv_sec) + static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
    perOp.push_back(seconds / kOpsPerRound);
  }
  return Percentile(perOp, 0.50);
}

constexpr int kSustainedLanes = 200;
constexpr int kSustainedPaceMs = 500;

// The sustained run; the figures go to standard output. 0 when it ran, 1 when the site failed.
int RunSustained(int seconds) {
  bench::CSustainedSite site;
  std::string error;
  if (!site.Start(&error)) {
    std::fprintf(stderr, "sustained: %s\n", error.c_str());
    return 1;
  }
  const int sales = seconds * 1000 / kSustainedPaceMs;
  double cpuBefore = 0;
  const CLaneRun outcome = DriveLanes(site.LanePort(), kSustainedLanes, kSustainedPaceMs, sales, 9,
                                      [&] { cpuBefore = site.ServerCpuSeconds(); });
  const double serverCpu = site.ServerCpuSeconds() - cpuBefore;
  const double rsaSeconds = RsaPrivateOpSeconds();
  std::vector<double> simOwn;
  const std::vector<double> added = AddedMs(outcome, site.SimMillisByInvoice(), &simOwn);
  const int offered = kSustainedLanes * sales;
  const double offeredPerSecond = kSustainedLanes * 1000.0 / kSustainedPaceMs;
  const double txPerSecond = outcome.seconds > 0 ? outcome.done / outcome.seconds : 0;
  const double cpuPerSale = outcome.done > 0 ? serverCpu / outcome.done : 0;
  std::printf("sustained: %d lanes, one Sale each per %d ms for %d s (%d Sales offered, %.0f/s)\n", kSustainedLanes,
              kSustainedPaceMs, seconds, offered, offeredPerSecond);
  std::printf("  approved %d, errors %d, run %.1f s, tx/s %.1f (%.1f%% of offered)\n", outcome.done, outcome.errors,
              outcome.seconds, txPerSecond, 100.0 * txPerSecond / offeredPerSecond);
  std::printf("  server-added ms over %zu timed Sales: p50 %.2f  p99 %.2f  max %.2f (simulator's own p50 %.2f)\n",
              added.size(), Percentile(added, 0.50), Percentile(added, 0.99), Percentile(added, 1.0),
              Percentile(simOwn, 0.50));
  std::printf(
      "  server CPU %.2f s, %.3f ms per Sale; bare RSA-1024 private op %.1f us; CPU per Sale %.1f RSA-1024 ops\n",
      serverCpu, cpuPerSale * 1000.0, rsaSeconds * 1e6, rsaSeconds > 0 ? cpuPerSale / rsaSeconds : 0);
  return 0;
}

}  // namespace

BENCHMARK(BM_HostRoad)
    ->ArgNames({"lanes", "pace_ms"})
    ->Args({1, 0})
    ->Args({50, 0})
    ->Args({200, 0})
    ->Args({1, 500})
    ->Args({50, 500})
    ->Args({200, 500})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  int sustainedSeconds = 0;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sustained") == 0) {
      sustainedSeconds = 60;
    } else if (std::strncmp(argv[i], "--sustained-seconds=", 20) == 0) {
      sustainedSeconds = std::atoi(argv[i] + 20);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (sustainedSeconds > 0) return RunSustained(sustainedSeconds);
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
