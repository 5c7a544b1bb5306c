// The lane server for the end-to-end tests: the whole stack (logger, parameters, crypto, queues,
// reversal worker, the stand-in ValueLink side, POS server on a port the system picks) running in
// a fresh working folder with its own tessgate.ini and key store, once for the test program.
// Lanes are real sockets on 127.0.0.1 driven by the lane client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/TempFolder.h"
#include "tools/lane-server/LaneServerStack.h"
#include "tools/laneclient/LaneClient.h"

namespace e2e {

inline constexpr int kWaitMs = 20000;

// The lane side of the deployment settings written into the test's tessgate.ini.
laneclient::CLaneSecrets LaneSecrets();

class CLaneServerEnvironment : public ::testing::Environment {
public:
  void SetUp() override;
  void TearDown() override;

  static CLaneServerEnvironment& Get();
  CLaneServerStack& Stack() { return *m_stack; }
  int Port() const { return m_stack->GetPort(); }
  const testsupport::CTempFolder& Folder() const { return *m_folder; }
  // Stops and starts the stack again (after a test that stopped it).
  bool Restart(std::string* error);

private:
  std::unique_ptr<testsupport::CTempFolder> m_folder;
  std::unique_ptr<CLaneServerStack> m_stack;
};

// Sets merchant parameters 9 and 10 (the client/server password) in the parameter store.
void SetPasswordParameters(const std::string& usePassword, const std::string& password);

// A lane that is connected and logged in (the test fails if it cannot).
std::unique_ptr<laneclient::CLaneClient> LoggedInLane();

// The pairs of a valid request; `changes` replace or add pairs, an empty value removes one.
laneclient::CPairs SalePairs(const laneclient::CPairs& changes = {});

}  // namespace e2e
