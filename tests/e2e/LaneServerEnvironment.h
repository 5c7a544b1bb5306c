// The lane server for the end-to-end tests: the whole stack (logger, parameters, crypto, queues,
// reversal worker, the ValueLink worker, POS server on a port the system picks) running in a
// fresh working folder with its own tessgate.ini, key store and MerchantParams.dat, once for the
// test program, and behind it the Datawire simulator (three virtual hosts on 127.0.0.1) with the
// ValueLink host emulator. Lanes are real sockets on 127.0.0.1 driven by the lane client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/lane-server/LaneServerStack.h"
#include "tests/support/TempFolder.h"
#include "tools/dwsim/DatawireSim.h"
#include "tools/laneclient/LaneClient.h"

namespace e2e {

inline constexpr int kWaitMs = 20000;
inline constexpr int kSimHosts = 3;
// The response budget the stack runs with here (the product's is 35 s).
inline constexpr int kResponseBudgetMs = 1500;
inline constexpr char kCard[] = "6006491234567890";

// The lane side of the deployment settings written into the test's tessgate.ini.
laneclient::CLaneSecrets LaneSecrets();

// The tessgate.ini and MerchantParams.dat texts of a working folder served by the simulator.
std::string IniText(const std::string& caFile);
std::string MerchantParamsText(const std::string& primaryUrl, const std::string& secondaryUrl,
                               const std::string& doNotConnect = "N");

class CLaneServerEnvironment : public ::testing::Environment {
public:
  void SetUp() override;
  void TearDown() override;

  static CLaneServerEnvironment& Get();
  CLaneServerStack& Stack() { return *m_stack; }
  dwsim::CDatawireSim& Sim() { return *m_sim; }
  int Port() const { return m_stack->GetPort(); }
  const testsupport::CTempFolder& Folder() const { return *m_folder; }
  // Stops and starts the stack again (after a test that stopped it).
  bool Restart(std::string* error);

private:
  std::unique_ptr<testsupport::CTempFolder> m_folder;
  std::unique_ptr<dwsim::CDatawireSim> m_sim;
  std::unique_ptr<CLaneServerStack> m_stack;
};

// Sets merchant parameters in the parameter store.
void SetParameter(unsigned number, const std::string& value);
// Sets merchant parameters 9 and 10 (the client/server password) in the parameter store.
void SetPasswordParameters(const std::string& usePassword, const std::string& password);

// A lane that is connected and logged in (the test fails if it cannot).
std::unique_ptr<laneclient::CLaneClient> LoggedInLane(int port = 0);

// The pairs of a valid request; `changes` replace or add pairs, an empty value removes one.
laneclient::CPairs SalePairs(const laneclient::CPairs& changes = {});

// An amount in minor units as the lane reply shows it ("99.00").
std::string Amount(int64_t minorUnits);

// Waits for a condition that another thread (or process) brings about.
template <typename Predicate>
bool WaitUntil(Predicate predicate, int timeoutMs = kWaitMs) {
  platform::CEvent never(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    never.Wait(2);
  }
  return true;
}

}  // namespace e2e
