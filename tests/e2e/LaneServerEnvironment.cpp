/*
 * Brings up one simulator and one lane server for the whole test run and supplies the settings,
 * lanes and requests the tests use with them. The simulator starts first because its host names
 * and certificate file go into the two configuration files, which the stack then reads from the
 * working folder. The lane secrets here must agree with the ini text, or no lane could log in.
 * Tests reach the running pieces through a single global pointer, so they share the server's
 * queues, parameters and log and have to restore what they change.
 */
#include "tests/e2e/LaneServerEnvironment.h"

#include <cinttypes>
#include <cstdio>

#include "comms/transport/HostTiming.h"
#include "core/Logger.h"
#include "params/ParamStore.h"
#include "platform/Files.h"

namespace e2e {

namespace {

// Set at the start of SetUp, so Get may be called only from then on. The object belongs to the
// test framework, not to this pointer.
CLaneServerEnvironment* g_environment = nullptr;

}  // namespace

// The lane pass phrase and the two add values are repeated in LaneSecrets and must be changed in
// both places. Port 0 lets the system pick a free port, so test programs can run side by side.
std::string IniText(const std::string& caFile) {
  return "[crypto]\n"
         "lane_passphrase = e2e lane pass phrase\n"
         "portal_passphrase = e2e portal pass phrase\n"
         "passphrase_even_add = 7\n"
         "passphrase_odd_add = 3\n"
         "key_store_dir = keys\n"
         "[params]\n"
         "default_phone_number = 5551234\n"
         "[lanes]\n"
         "port = 0\n"
         "[tls]\n"
         "ca_file = " +
         caFile + "\n";
}

std::string MerchantParamsText(const std::string& primaryUrl, const std::string& secondaryUrl,
                               const std::string& doNotConnect) {
  // Parameters 0 to 21 in number order, each followed by ";".
  const std::string values[] = {"21",
                                "99032159997",
                                "00000000001",
                                "0001",
                                "00010203040506070809",
                                "N",
                                "0",
                                primaryUrl,
                                secondaryUrl,
                                "N",
                                "",
                                doNotConnect,
                                "Y",
                                "N",
                                "0",
                                "1",
                                "",
                                "5551234",
                                "3",
                                "1",
                                "",
                                ""};
  std::string text = "3;";
  for (const std::string& value : values) text += value + ";";
  return text;
}

laneclient::CLaneSecrets LaneSecrets() {
  laneclient::CLaneSecrets secrets;
  secrets.passPhrase = "e2e lane pass phrase";
  secrets.evenAdd = 7;
  secrets.oddAdd = 3;
  return secrets;
}

// ASSERT ends only this function, so a failed step leaves the later members unset. The files, the
// timing and the work folder must all be in place before the stack starts.
void CLaneServerEnvironment::SetUp() {
  g_environment = this;
  m_folder = std::make_unique<testsupport::CTempFolder>();
  m_sim = std::make_unique<dwsim::CDatawireSim>();
  std::string error;
  ASSERT_TRUE(m_sim->Start(kSimHosts, &error)) << error;
  ASSERT_TRUE(m_sim->WriteCaFile(m_folder->File("ca.pem"), &error)) << error;
  m_folder->Write("tessgate.ini", IniText(m_folder->File("ca.pem")));
  m_folder->Write("MerchantParams.dat", MerchantParamsText(m_sim->HostName(0), m_sim->HostName(1)));
  CHostTiming timing;
  // Shortens the wait for a host answer, so that tests in which no answer comes end quickly.
  timing.responseBudgetMs = kResponseBudgetMs;
  SetHostTimingForTest(timing);
  platform::SetWorkFolder(m_folder->Path());
  m_stack = std::make_unique<CLaneServerStack>();
  // Every session has ended once the server is gone; the tests need not watch for late lanes.
  m_stack->Control().SetClientDrainForTest(0);
  ASSERT_TRUE(m_stack->Start(&error)) << error;
  ASSERT_GT(m_stack->GetPort(), 0);
}

// The server goes first, while its hosts can still answer, and the logger last, so that the
// shutdown of the others can still be logged.
void CLaneServerEnvironment::TearDown() {
  m_stack.reset();
  m_sim->Stop();
  GetLogger()->Stop();
}

CLaneServerEnvironment& CLaneServerEnvironment::Get() { return *g_environment; }

// The same stack object starts again on the same folder, so keys and parameters on disk carry
// over. The port may differ afterwards.
bool CLaneServerEnvironment::Restart(std::string* error) {
  m_stack->Stop();
  return m_stack->Start(error);
}

// Changes one value in a copy of the settings and stores the whole set, so the other parameters
// keep their values. A failed ASSERT returns from here but does not stop the calling test.
void SetParameter(unsigned number, const std::string& value) {
  CParamSettings settings = g_ParamStore.GetParamSettings();
  CParamMap map = settings.GetParamMap();
  ASSERT_TRUE(map[number].SetValue(value)) << number;
  settings.SetParamMap(map);
  ASSERT_TRUE(g_ParamStore.StoreParamSettings(settings));
}

void SetPasswordParameters(const std::string& usePassword, const std::string& password) {
  SetParameter(PARAM_USE_CLIENT_SERVER_PASSWORD, usePassword);
  SetParameter(PARAM_CLIENT_SERVER_PASSWORD, password);
}

// Port 0 means the environment's own server. Failures are reported with EXPECT, so the lane is
// returned even if a step failed and the test goes on with it.
std::unique_ptr<laneclient::CLaneClient> LoggedInLane(int port) {
  auto lane = std::make_unique<laneclient::CLaneClient>();
  lane->SetTimeoutMs(kWaitMs);
  std::string error;
  const int to = port != 0 ? port : CLaneServerEnvironment::Get().Port();
  EXPECT_TRUE(lane->Connect("127.0.0.1", static_cast<uint16_t>(to), &error)) << error;
  EXPECT_TRUE(lane->ReadGreeting(&error)) << error;
  bool nonceOk = false;
  EXPECT_EQ(lane->Login(LaneSecrets(), &nonceOk, &error), 2000) << error;
  EXPECT_TRUE(nonceOk);
  return lane;
}

laneclient::CPairs SalePairs(const laneclient::CPairs& changes) {
  laneclient::CPairs pairs = {{"TStream", "Transaction"},     {"MerchantID", "1"},   {"TranType", "PrePaid"},
                              {"TranCode", "Sale"},           {"InvoiceNo", "1001"}, {"RefNo", "2002"},
                              {"AcctNo", "6006491234567890"}, {"Purchase", "1.00"}};
  // For example, {"Purchase", "2.00"} replaces the amount in place, {"Memo", "m"} is added at the
  // end, and {"AcctNo", ""} drops the account number. An empty value for a name that is not in the
  // list does nothing.
  for (const auto& change : changes) {
    bool found = false;
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
      if (it->first == change.first) {
        found = true;
        if (change.second.empty())
          pairs.erase(it);
        else
          it->second = change.second;
        // The erase has made the iterator invalid, so the loop must not go on to its next step.
        break;
      }
    }
    if (!found && !change.second.empty()) pairs.push_back(change);
  }
  return pairs;
}

// Meant for amounts of zero or more: 9900 gives "99.00" and 105 gives "1.05", where the padding
// keeps the zero.
std::string Amount(int64_t minorUnits) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64 ".%02" PRId64, minorUnits / 100, minorUnits % 100);
  return text;
}

}  // namespace e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new e2e::CLaneServerEnvironment);
  return RUN_ALL_TESTS();
}
