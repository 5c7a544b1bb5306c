// Lane load: N lanes (up to the 200-connection limit) connect at once, log in, and each sends a
// series of Sales, waiting for the acknowledgement and the reply of one before the next. Reported:
// logins per second, request -> "Queued" latency, and request -> reply latency beyond the
// stand-in host's own time (from the moment the stand-in finished the record to the moment the
// lane holds its reply), each as p50 and p99 in milliseconds.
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

#include "core/Logger.h"
#include "platform/Files.h"
#include "tools/lane-server/LaneServerStack.h"
#include "tools/laneclient/LaneClient.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequestsPerLane = 20;

// The stack in a working folder of its own, for the whole run.
struct CBenchServer {
  std::filesystem::path folder;
  CLaneServerStack stack;
  bool started = false;

  CBenchServer() {
    std::random_device random;
    folder = std::filesystem::temp_directory_path() / ("tessgate-bench-" + std::to_string(random()));
    std::filesystem::create_directories(folder);
    std::ofstream ini(folder / "tessgate.ini");
    ini << "[crypto]\nlane_passphrase = bench lane phrase\nportal_passphrase = bench portal phrase\n"
           "passphrase_even_add = 9\npassphrase_odd_add = 4\nkey_store_dir = keys\n"
           "[params]\ndefault_phone_number = 5551234\n[lanes]\nport = 0\n";
    ini.close();
    std::filesystem::permissions(folder / "tessgate.ini",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    platform::SetWorkFolder(folder.string());
    std::string error;
    started = stack.Start(&error);
    if (!started) std::fprintf(stderr, "bench_lanes: %s\n", error.c_str());
  }
  ~CBenchServer() {
    stack.Stop();
    GetLogger()->Stop();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

CBenchServer& Server() {
  static CBenchServer server;
  return server;
}

laneclient::CLaneSecrets Secrets() {
  laneclient::CLaneSecrets secrets;
  secrets.passPhrase = "bench lane phrase";
  secrets.evenAdd = 9;
  secrets.oddAdd = 4;
  return secrets;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_Lanes(benchmark::State& state) {
  CBenchServer& server = Server();
  if (!server.started) {
    state.SkipWithError("the lane server did not start");
    return;
  }
  const int lanes = static_cast<int>(state.range(0));
  const int port = server.stack.GetPort();
  static std::atomic<int> run{0};

  for (auto _ : state) {
    const int runId = run.fetch_add(1);
    std::mutex lock;
    std::vector<double> queued, replyExtra;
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
        while (at > seen && !lastLogin.compare_exchange_weak(seen, at)) {
        }
        std::vector<double> myQueued, myExtra;
        for (int r = 0; r < kRequestsPerLane; ++r) {
          char header[32];
          std::snprintf(header, sizeof(header), "R%dL%03dN%03d", runId, l, r);
          const Clock::time_point sent = Clock::now();
          laneclient::CLaneFrame ack, reply;
          if (!lane.SendRequest(header,
                                {{"TStream", "Transaction"},
                                 {"MerchantID", "1"},
                                 {"TranType", "PrePaid"},
                                 {"TranCode", "Sale"},
                                 {"InvoiceNo", "1"},
                                 {"RefNo", "1"},
                                 {"AcctNo", "6006491234567890"},
                                 {"Purchase", "1.00"}},
                                &error) ||
              !lane.ReadFrame(&ack)) {
            failures.fetch_add(1);
            return;
          }
          myQueued.push_back(Ms(Clock::now() - sent));
          if (!lane.ReadFrame(&reply)) {
            failures.fetch_add(1);
            return;
          }
          const Clock::time_point received = Clock::now();
          Clock::time_point completed;
          if (server.stack.StandIn().CompletionTime(header, &completed)) myExtra.push_back(Ms(received - completed));
        }
        std::lock_guard<std::mutex> guard(lock);
        queued.insert(queued.end(), myQueued.begin(), myQueued.end());
        replyExtra.insert(replyExtra.end(), myExtra.begin(), myExtra.end());
      });
    }
    for (std::thread& t : threads) t.join();

    const double loginSeconds = static_cast<double>(lastLogin.load()) / 1e6;
    state.counters["lanes"] = lanes;
    state.counters["failures"] = failures.load();
    state.counters["logins_per_s"] = loginSeconds > 0 ? loggedIn.load() / loginSeconds : 0;
    state.counters["queued_p50_ms"] = Percentile(queued, 0.50);
    state.counters["queued_p99_ms"] = Percentile(queued, 0.99);
    state.counters["reply_extra_p50_ms"] = Percentile(replyExtra, 0.50);
    state.counters["reply_extra_p99_ms"] = Percentile(replyExtra, 0.99);
  }
}

BENCHMARK(BM_Lanes)->Arg(1)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
