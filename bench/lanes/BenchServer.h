// The server the lane and host-road benchmarks run against: the lane server stack in a working
// folder of its own (tessgate.ini, MerchantParams.dat naming the simulator's hosts), with the
// Datawire simulator and its host emulator answering at once on 127.0.0.1, for the whole run.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "app/lane-server/LaneServerStack.h"
#include "core/Logger.h"
#include "core/TextHelpers.h"
#include "platform/Files.h"
#include "tools/dwsim/DatawireSim.h"
#include "tools/laneclient/LaneClient.h"

namespace bench {

// The site's files in the folder: tessgate.ini (the bench secrets, a lane port the system picks,
// the simulator's CA file) and MerchantParams.dat naming the two Datawire hosts for discovery.
inline void WriteSiteFiles(const std::filesystem::path& folder, const std::string& host0, const std::string& host1,
                           const std::string& caFile) {
  std::ofstream ini(folder / "tessgate.ini");
  ini << "[crypto]\nlane_passphrase = bench lane phrase\nportal_passphrase = bench portal phrase\n"
         "passphrase_even_add = 9\npassphrase_odd_add = 4\nkey_store_dir = keys\n"
         "[params]\ndefault_phone_number = 5551234\n[lanes]\nport = 0\n[tls]\nca_file = "
      << caFile << "\n";
  ini.close();
  std::ofstream params(folder / "MerchantParams.dat");
  params << "3;21;99032159997;00000000001;0001;00010203040506070809;N;0;" << host0 << ";" << host1
         << ";N;;N;Y;N;0;1;;5551234;3;1;;;";
  params.close();
  for (const char* file : {"tessgate.ini", "MerchantParams.dat"})
    std::filesystem::permissions(folder / file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

struct CBenchServer {
  std::filesystem::path folder;
  dwsim::CDatawireSim sim;
  CLaneServerStack stack;
  bool started = false;

  CBenchServer() {
    std::random_device random;
    folder = std::filesystem::temp_directory_path() / ("tessgate-bench-" + std::to_string(random()));
    std::filesystem::create_directories(folder);
    std::string error;
    if (!sim.Start(2, &error) || !sim.WriteCaFile((folder / "ca.pem").string(), &error)) {
      std::fprintf(stderr, "bench: simulator: %s\n", error.c_str());
      return;
    }
    sim.Host().SetStartBalance(1000000000);
    WriteSiteFiles(folder, sim.HostName(0), sim.HostName(1), (folder / "ca.pem").string());
    platform::SetWorkFolder(folder.string());
    started = stack.Start(&error);
    if (!started) std::fprintf(stderr, "bench: %s\n", error.c_str());
  }
  ~CBenchServer() {
    stack.Stop();
    sim.Stop();
    GetLogger()->Stop();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  // The simulator's own time per transaction (from the whole request read to the answer handed
  // to the socket), by the invoice number the host message carries in field 15.
  std::map<std::string, double> SimMillisByInvoice() {
    std::map<std::string, double> byInvoice;
    for (const dwsim::CRecordedRequest& r : sim.Requests()) {
      if (r.request.kind != dwsim::EKind::Transaction || r.answerMicros < 0) continue;
      const std::string& message = r.request.hostMessage;
      const size_t at = message.find(std::string(1, FS) + "15");
      if (at == std::string::npos) continue;
      const size_t end = message.find(FS, at + 1);
      byInvoice[message.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3)] =
          static_cast<double>(r.answerMicros) / 1000.0;
    }
    return byInvoice;
  }
};

inline CBenchServer& Server() {
  static CBenchServer server;
  return server;
}

inline laneclient::CLaneSecrets Secrets() {
  laneclient::CLaneSecrets secrets;
  secrets.passPhrase = "bench lane phrase";
  secrets.evenAdd = 9;
  secrets.oddAdd = 4;
  return secrets;
}

inline laneclient::CPairs SalePairs(const std::string& invoice) {
  return {{"TStream", "Transaction"}, {"MerchantID", "1"}, {"TranType", "PrePaid"},        {"TranCode", "Sale"},
          {"InvoiceNo", invoice},     {"RefNo", "1"},      {"AcctNo", "6006491234567890"}, {"Purchase", "1.00"}};
}

}  // namespace bench
