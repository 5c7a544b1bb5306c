// Lane load: N lanes (up to the 200-connection limit) connect at once, log in, and each sends a
// series of Sales, waiting for the acknowledgement and the reply of one before the next, through
// the ValueLink worker to the Datawire simulator. Reported: logins per second, request ->
// "Queued" latency, and request -> reply latency beyond the simulator's own time, each as p50
// and p99 in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench/lanes/BenchServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequestsPerLane = 20;

using bench::CBenchServer;
using bench::Secrets;
using bench::Server;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_Lanes(benchmark::State& state) {
  // The first call builds the server, and the later lane counts reuse the same one.
  CBenchServer& server = Server();
  if (!server.started) {
    state.SkipWithError("the lane server did not start");
    return;
  }
  const int lanes = static_cast<int>(state.range(0));
  const int port = server.stack.GetPort();
  // Static, so the number keeps rising across lane counts. As one simulator serves them all, this
  // keeps invoices of different runs apart.
  static std::atomic<int> run{0};

  for (auto _ : state) {
    const int runId = run.fetch_add(1);
    // Guards queued and roundTrips, which all lane threads fill.
    std::mutex lock;
    std::vector<double> queued, replyExtra;
    std::map<std::string, double> roundTrips;  // by invoice
    std::atomic<int> loggedIn{0}, failures{0};
    const Clock::time_point start = Clock::now();
    std::atomic<int64_t> lastLogin{0};

    std::vector<std::thread> threads;
    for (int l = 0; l < lanes; ++l) {
      threads.emplace_back([&, l] {
        laneclient::CLaneClient lane;
        lane.SetTimeoutMs(30000);
        std::string error;
        bool nonceOk = false;
        if (!lane.Connect("127.0.0.1", static_cast<uint16_t>(port), &error) || !lane.ReadGreeting(&error) ||
            lane.Login(Secrets(), &nonceOk, &error) != 2000) {
          std::fprintf(stderr, "lane %d: %s\n", l, error.c_str());
          failures.fetch_add(1);
          return;
        }
        loggedIn.fetch_add(1);
        const int64_t at = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        int64_t seen = lastLogin.load();
        // Keeps the latest login time. A failed exchange reloads seen, so a lane at 700 stops once
        // another has stored 900.
        while (at > seen && !lastLogin.compare_exchange_weak(seen, at)) {
        }
        std::vector<double> myQueued;
        std::map<std::string, double> myTrips;
        for (int r = 0; r < kRequestsPerLane; ++r) {
          char header[32], invoice[32];
          std::snprintf(header, sizeof(header), "R%dL%03dN%03d", runId, l, r);
          // Run 2, lane 7, request 3 gives "12007003", the key that later joins the lane's time
          // with the simulator's.
          std::snprintf(invoice, sizeof(invoice), "1%d%03d%03d", runId, l, r);
          const Clock::time_point sent = Clock::now();
          laneclient::CLaneFrame ack, reply;
          // The first frame after a request counts as the acknowledgement and the second as the
          // reply; both are timed from the same moment.
          if (!lane.SendRequest(header, bench::SalePairs(invoice), &error) || !lane.ReadFrame(&ack)) {
            failures.fetch_add(1);
            return;
          }
          myQueued.push_back(Ms(Clock::now() - sent));
          if (!lane.ReadFrame(&reply)) {
            // A lane that fails here returns before the merge below, so none of its samples count,
            // only one failure.
            failures.fetch_add(1);
            return;
          }
          myTrips[invoice] = Ms(Clock::now() - sent);
        }
        // Samples are merged once per lane, after its last reply, so waiting for the lock is never
        // part of a measured time.
        std::lock_guard<std::mutex> guard(lock);
        queued.insert(queued.end(), myQueued.begin(), myQueued.end());
        roundTrips.insert(myTrips.begin(), myTrips.end());
      });
    }
    // After the joins no thread touches the shared results, so they are read without the lock.
    for (std::thread& t : threads) t.join();
    const std::map<std::string, double> simMs = server.SimMillisByInvoice();
    for (const auto& [invoice, trip] : roundTrips) {
      auto it = simMs.find(invoice);
      // A 12.5 ms trip with 2.0 ms spent in the simulator counts as 10.5. Invoices the simulator
      // did not report are left out.
      if (it != simMs.end()) replyExtra.push_back(trip - it->second);
    }

    const double loginSeconds = static_cast<double>(lastLogin.load()) / 1e6;
    state.counters["lanes"] = lanes;
    state.counters["failures"] = failures.load();
    // With 200 logins and the last one 500000 microseconds after the start, this is 400 per
    // second.
    state.counters["logins_per_s"] = loginSeconds > 0 ? loggedIn.load() / loginSeconds : 0;
    state.counters["queued_p50_ms"] = Percentile(queued, 0.50);
    state.counters["queued_p99_ms"] = Percentile(queued, 0.99);
    state.counters["reply_extra_p50_ms"] = Percentile(replyExtra, 0.50);
    state.counters["reply_extra_p99_ms"] = Percentile(replyExtra, 0.99);
  }
}

// The counters are assigned, not summed, so a second iteration would overwrite the first. Real
// time is used because the work runs on other threads.
BENCHMARK(BM_Lanes)->Arg(1)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
