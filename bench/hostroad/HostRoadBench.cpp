// The host road under load: N lanes (1, 50, 200) log in, then each sends Sales through the lane
// server, the ValueLink worker (a TLS connection and a stored pending reversal per Sale) and
// the Datawire simulator, which answers at once. Two shapes of load: back to back (pace 0: the
// next Sale as soon as the reply of the last is in, which saturates the server and measures its
// capacity) and paced (each lane starts a Sale every `pace` ms, as tills do, which measures what
// one transaction costs under that load). Reported: transactions per second, errors (a reply
// that is not an approval, or none), and the server-added latency per transaction, p50 and p99:
// the lane's round trip less the simulator's own time for that transaction (time a record waits
// for a request-thread slot counts as added), with the simulator's own p50 beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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

void BM_HostRoad(benchmark::State& state) {
  bench::CBenchServer& server = bench::Server();
  if (!server.started) {
    state.SkipWithError("the lane server did not start");
    return;
  }
  const int lanes = static_cast<int>(state.range(0));
  const int paceMs = static_cast<int>(state.range(1));
  const int sales = paceMs > 0 ? kSalesPaced : kSalesBackToBack;
  const int port = server.stack.GetPort();
  static std::atomic<int> run{0};

  for (auto _ : state) {
    const int runId = run.fetch_add(1);
    std::mutex lock;
    std::map<std::string, double> roundTrips;  // by invoice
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
          std::snprintf(invoice, sizeof(invoice), "2%d%03d%03d", runId, l, r);
          std::string error;
          laneclient::CLaneFrame ack, reply;
          laneclient::CCmdResult result;
          const Clock::time_point sent = Clock::now();
          if (!lane.SendRequest("ROAD", bench::SalePairs(invoice), &error) || !lane.ReadFrame(&ack) ||
              !lane.ReadFrame(&reply)) {
            errors.fetch_add(1);
            return;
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
        roundTrips.insert(mine.begin(), mine.end());
      });
    }
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    clients.clear();

    std::vector<double> added, simOwn;
    const std::map<std::string, double> simMs = server.SimMillisByInvoice();
    for (const auto& [invoice, trip] : roundTrips) {
      auto it = simMs.find(invoice);
      if (it == simMs.end()) continue;
      added.push_back(trip - it->second);
      simOwn.push_back(it->second);
    }
    server.sim.ClearRecord();
    state.counters["pace_ms"] = paceMs;
    state.counters["lanes"] = lanes;
    state.counters["errors"] = errors.load();
    state.counters["tx_per_s"] = seconds > 0 ? done.load() / seconds : 0;
    state.counters["added_p50_ms"] = Percentile(added, 0.50);
    state.counters["added_p99_ms"] = Percentile(added, 0.99);
    state.counters["sim_p50_ms"] = Percentile(simOwn, 0.50);
  }
}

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

}  // namespace

BENCHMARK_MAIN();
