#include "tests/e2e/LaneServerEnvironment.h"

#include "core/Logger.h"
#include "params/ParamStore.h"
#include "platform/Files.h"

namespace e2e {

namespace {

CLaneServerEnvironment* g_environment = nullptr;

const char kIni[] =
    "[crypto]\n"
    "lane_passphrase = e2e lane pass phrase\n"
    "portal_passphrase = e2e portal pass phrase\n"
    "passphrase_even_add = 7\n"
    "passphrase_odd_add = 3\n"
    "key_store_dir = keys\n"
    "[params]\n"
    "default_phone_number = 5551234\n"
    "[lanes]\n"
    "port = 0\n";

}  // namespace

laneclient::CLaneSecrets LaneSecrets() {
  laneclient::CLaneSecrets secrets;
  secrets.passPhrase = "e2e lane pass phrase";
  secrets.evenAdd = 7;
  secrets.oddAdd = 3;
  return secrets;
}

void CLaneServerEnvironment::SetUp() {
  g_environment = this;
  m_folder = std::make_unique<testsupport::CTempFolder>();
  m_folder->Write("tessgate.ini", kIni);
  platform::SetWorkFolder(m_folder->Path());
  m_stack = std::make_unique<CLaneServerStack>();
  std::string error;
  ASSERT_TRUE(m_stack->Start(&error)) << error;
  ASSERT_GT(m_stack->GetPort(), 0);
}

void CLaneServerEnvironment::TearDown() {
  m_stack.reset();
  GetLogger()->Stop();
}

CLaneServerEnvironment& CLaneServerEnvironment::Get() { return *g_environment; }

bool CLaneServerEnvironment::Restart(std::string* error) {
  m_stack->Stop();
  return m_stack->Start(error);
}

void SetPasswordParameters(const std::string& usePassword, const std::string& password) {
  CParamSettings settings = g_ParamStore.GetParamSettings();
  CParamMap map = settings.GetParamMap();
  ASSERT_TRUE(map[PARAM_USE_CLIENT_SERVER_PASSWORD].SetValue(usePassword));
  ASSERT_TRUE(map[PARAM_CLIENT_SERVER_PASSWORD].SetValue(password));
  settings.SetParamMap(map);
  ASSERT_TRUE(g_ParamStore.StoreParamSettings(settings));
}

std::unique_ptr<laneclient::CLaneClient> LoggedInLane() {
  auto lane = std::make_unique<laneclient::CLaneClient>();
  lane->SetTimeoutMs(kWaitMs);
  std::string error;
  EXPECT_TRUE(lane->Connect("127.0.0.1", static_cast<uint16_t>(CLaneServerEnvironment::Get().Port()), &error)) << error;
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
  for (const auto& change : changes) {
    bool found = false;
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
      if (it->first == change.first) {
        found = true;
        if (change.second.empty())
          pairs.erase(it);
        else
          it->second = change.second;
        break;
      }
    }
    if (!found && !change.second.empty()) pairs.push_back(change);
  }
  return pairs;
}

}  // namespace e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new e2e::CLaneServerEnvironment);
  return RUN_ALL_TESTS();
}
