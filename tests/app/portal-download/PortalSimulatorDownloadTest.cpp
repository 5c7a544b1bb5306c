// Parameter downloads against the portal simulator over loopback TLS: a download that is stored
// and in force after a restart, every refusal with its text and the stored set unchanged, the
// challenge checked both ways, the secondary portal when the primary is down or unverified, an
// unverified portal refused, and the request's items and framing as the portal checks them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "comms/portal/VornClient.h"
#include "core/Logger.h"
#include "core/TextHelpers.h"
#include "params/ParamStore.h"
#include "platform/Files.h"
#include "platform/Settings.h"
#include "tests/app/portal-download/PortalRunEnvironment.h"
#include "tests/params/ParamTestSupport.h"
#include "tests/support/TempFolder.h"
#include "tools/portalsim/PortalSimulator.h"
#include "tools/tlspeer/TestPki.h"

using portalsim::CPortalExchange;
using portalsim::CPortalFault;
using portalsim::CPortalSimOptions;
using portalsim::CPortalSimulator;
using portalsim::EPortalFault;

namespace {

using portaltest::kDeviceId;
using portaltest::kMachineId;
using portaltest::kShortBudgetMs;

// Blank and '@' so that its URL-encoded form differs from it.
constexpr char kPassword[] = "pass word@1";
// The simulator keeps its own record of an exchange, so a test waits up to ten seconds for that
// record to appear before it compares anything with it.
constexpr int kExchangeWaitMs = 10000;

// Simulator and client agree because both sides take the phrase, the two adds and the identifiers
// from the same portaltest constants. Passing another phrase changes that one value alone, so a
// refusal that follows comes from the challenge and not from an identifier.
CPortalSimOptions SimOptions(const std::string& passPhrase = portaltest::kPortalPhrase) {
  CPortalSimOptions options;
  options.passPhrase = passPhrase;
  options.evenAdd = portaltest::kEvenAdd;
  options.oddAdd = portaltest::kOddAdd;
  options.expectedDeviceId = kDeviceId;
  options.expectedMachineId = kMachineId;
  return options;
}

// A started simulator with the test's chosen values.
std::unique_ptr<CPortalSimulator> StartSim(CPortalSimOptions options = SimOptions(),
                                           const tlspeer::CTestPki* pki = &portaltest::TestPki()) {
  auto sim = std::make_unique<CPortalSimulator>(std::move(options), pki);
  // Values are set by parameter number, the same numbers that the faults and the "Parm#" texts
  // use. The tests read them back by name: 1 is the merchant ID, 3 the terminal ID, 7 the primary
  // URL and 10 the password.
  sim->SetValue(1, "99022879997");
  sim->SetValue(3, "0001");
  sim->SetValue(7, "sd1.example.net");
  sim->SetValue(9, "Y");
  sim->SetValue(10, kPassword);
  std::string error;
  // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void. A failed
  // start is therefore reported here, and the simulator is still handed to the test.
  EXPECT_TRUE(sim->Start(&error)) << error;
  return sim;
}

// Each simulator gives its own port, so two that run in one test, such as an unverified primary
// and its secondary, have different addresses.
std::string Address(const CPortalSimulator& sim) { return "localhost:" + std::to_string(sim.Port()); }

// Everything the log folder of a working folder holds, as one text.
std::string ReadLogs(const std::string& folder) {
  std::string all;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened reads as empty text. A check that something is absent would
  // pass on that, so the callers also look for a text that must be present.
  if (!dir) return all;
  // The entries come in no fixed order and include "." and "..", which add no text. Each entry has
  // its own string stream, so a failed read of one does not stop the next from being read.
  for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
    std::ifstream file(folder + "/" + entry->d_name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    all += text.str();
  }
  closedir(dir);
  return all;
}

// Download drives the client's side and OnlyExchange fetches what the simulator recorded, so a
// test can compare both views of one exchange. Stored, m_folder and m_settings are inherited.
class PortalSimulatorDownloadTest : public portaltest::CPortalClientTest {
protected:
  // One download with the given servers; its result, the last error text in *text.
  bool Download(const std::string& primary, const std::string& secondary, std::string* text) {
    // A new client is built for each download, so changes a test made to the settings before the
    // call can take effect and no error text is left over from an earlier one.
    auto client = Client(primary, secondary);
    const bool stored = client->DownloadParameters();
    *text = client->GetLastErrorText();
    // Checked after success and failure alike: whatever way the download ends, the client must
    // have closed its connection itself.
    EXPECT_FALSE(client->IsOpen());
    return stored;
  }

  // Waits for one exchange, then demands that there is exactly one, so a client that tried the
  // same portal twice fails here. With no exchange it returns an empty record, as front() on an
  // empty vector is undefined; the expectations have reported the failure by then.
  static CPortalExchange OnlyExchange(const CPortalSimulator& sim) {
    EXPECT_TRUE(sim.WaitForExchanges(1, kExchangeWaitMs));
    const std::vector<CPortalExchange> exchanges = sim.Exchanges();
    EXPECT_EQ(exchanges.size(), 1u);
    return exchanges.empty() ? CPortalExchange{} : exchanges.front();
  }
};

}  // namespace

TEST_F(PortalSimulatorDownloadTest, DownloadIsStoredAndIsTheSetInForceAfterARestart) {
  // The secondary address is left empty, so success can come from this simulator alone. The test
  // then looks at the exchange, at the set in memory and at last at what a second store loads from
  // the file.
  auto sim = StartSim();
  std::string text;
  ASSERT_TRUE(Download(Address(*sim), "", &text)) << text;

  const CPortalExchange exchange = OnlyExchange(*sim);
  EXPECT_TRUE(exchange.requestChecked);
  // The streamed message is evaluated just when the expectation fails, so front() is not called on
  // the empty list of a passing run.
  EXPECT_TRUE(exchange.mismatches.empty()) << exchange.mismatches.front();
  EXPECT_EQ(exchange.Outcome(), "OK");
  EXPECT_TRUE(exchange.clientClosed);

  const CParamMap now = g_ParamStore.GetParamSettings().GetParamMap();
  EXPECT_EQ(now.GetParamValue(PARAM_MERCHANT_ID), "99022879997");
  EXPECT_EQ(now.GetParamValue(PARAM_TERMINAL_ID), "0001");
  EXPECT_EQ(now.GetParamValue(PARAM_PRIMARY_URL), "sd1.example.net");
  EXPECT_EQ(now.GetParamValue(PARAM_CLIENT_SERVER_PASSWORD), kPassword);
  // The stored set must differ from the defaults; otherwise a restarted store that fell back to
  // its defaults would also pass the comparison below.
  EXPECT_NE(Stored(), paramtest::Defaults().ToDelimited());

  // A restart: a new store loads the file and has the downloaded set in force; its dump in the
  // log does not show the password.
  ASSERT_TRUE(platform::CreateFolder("restart-logs"));
  // The logger is declared before the store that uses it, so it is destroyed after it. It is
  // stopped before the log is read, so that what the load wrote can be found in the files.
  CLogWriter logger("restart-logs");
  CParamStore restarted;
  restarted.SetLogWriter(&logger);
  ASSERT_TRUE(restarted.LoadParamSettings());
  logger.Stop();
  EXPECT_EQ(restarted.GetParamSettings().ToDelimited(), Stored());
  // The folder was created by a relative name and is read here through m_folder, which works
  // because the test runs with m_folder as its working folder.
  const std::string log = ReadLogs(m_folder.File("restart-logs"));
  // Finding the merchant ID proves that the set was dumped and the log was read. Without this line
  // the missing password below would prove nothing.
  EXPECT_NE(log.find("99022879997"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(PortalSimulatorDownloadTest, RequestCarriesEveryItemInOrderFramedAsAnnounced) {
  for (const bool odd : {false, true}) {
    SCOPED_TRACE(odd ? "challenge of odd length" : "challenge of even length");
    auto sim = StartSim();
    // The fault is set before the client connects. It changes the length of the challenge and
    // nothing else the test relies on: the download must succeed with it too.
    if (odd) sim->SetFault(CPortalFault(EPortalFault::OddChallenge));
    std::string text;
    ASSERT_TRUE(Download(Address(*sim), "", &text)) << text;
    const CPortalExchange exchange = OnlyExchange(*sim);
    EXPECT_TRUE(exchange.mismatches.empty()) << exchange.mismatches.front();
    // The request is the first message received, and the client's report of the outcome follows
    // the reply, so a complete exchange has at least two. The check also guards the call of
    // front() below.
    ASSERT_GE(exchange.received.size(), 2u);
    const portalsim::CFramedMessage& request = exchange.received.front();
    // The whole message is compared, so an additional header or a stray byte after the payload
    // fails. A payload of 200 bytes, for example, must arrive as "Content-Length: 200", a blank
    // line and those 200 bytes.
    EXPECT_EQ(request.whole,
              "Content-Length: " + std::to_string(request.payload.size()) + "\r\n\r\n" + request.payload);
    // The last item is closed by a separator as well, and that byte is part of the announced
    // length.
    EXPECT_EQ(request.payload.back(), FS);

    // Comparing vectors checks order and number together: a missing, repeated or moved item fails,
    // even if each value is right.
    std::vector<std::string> keys;
    for (const auto& [key, value] : exchange.requestItems) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"REQ", "AVER", "CC", "CR", "DEVID", "MACHINE_ID", "PVER", "PHVER", "SDT"}));
    // rfind with position 0 looks at the start of the text alone, so this is a prefix test. The
    // first literal is made a std::string because adding a character to a plain literal would move
    // a pointer instead of joining text.
    EXPECT_EQ(request.payload.rfind(std::string("REQ=ORVO_PARAMETERS") + FS + "AVER=5.04" + FS + "CC=", 0), 0u);
    EXPECT_EQ(exchange.RequestItem("DEVID"), kDeviceId);
    EXPECT_EQ(exchange.RequestItem("MACHINE_ID"), kMachineId);
    EXPECT_EQ(exchange.RequestItem("PVER"), "3");
    EXPECT_EQ(exchange.RequestItem("PHVER"), "1");
    // For SDT and CC the length alone is compared, as this test does not fix their contents.
    EXPECT_EQ(exchange.RequestItem("SDT").size(), 14u);
    EXPECT_EQ(exchange.RequestItem("CC").size(), 32u);
    // A challenge of odd length gets an empty CR, and the key list above shows that the item is
    // still sent. An even one gets an answer of its own length, so 32 characters are answered with
    // 32.
    if (odd) {
      EXPECT_EQ(exchange.challenge.size() % 2, 1u);
      EXPECT_EQ(exchange.RequestItem("CR"), "");
    } else {
      EXPECT_EQ(exchange.RequestItem("CR").size(), exchange.challenge.size());
    }
  }
}

TEST_F(PortalSimulatorDownloadTest, EveryRefusalNamesItsReasonAndLeavesTheStoredSetAsItWas) {
  // The timeout cases share this tail, which is compared in full, down to the two blanks before
  // the parenthesis.
  const std::string timeout = "Timeout Waiting for Verifiable Packet from server  (ReceiveAndDecrypt)9999";
  // Each row breaks one thing in the portal's part of the exchange. The format rows use a value of
  // the right length, so "12a4" passes the 4 to 4 limits of the terminal ID and fails on its
  // letter. The password row fails on length, 13 characters against a maximum of 12, and its mask
  // has one X for each character.
  const struct {
    const char* why;
    CPortalFault fault;
    std::string text;
    bool outcomeArrives;          // the connection is still there to carry the outcome
    std::string extraItems = "";  // raw text after the reply's parameter items
  } cases[] = {
      {"21 parameter items",
       {EPortalFault::WrongItemCount, 5},
       "Parameter Parsing Error: Expected 22 Parms Got 21",
       true},
      {"wrong type code",
       {EPortalFault::WrongTypeCode, 3},
       "Parameter Parsing Error: Parm#: 3 [TERMINAL ID] Receive Data Type: [AN1] is incorrect expecting: [NS1].",
       true},
      {"wrong minimum",
       {EPortalFault::WrongMinLength, 3},
       "Parameter Parsing Error: Parm#: 3 MinLen 5 is incorrect [4].",
       true},
      {"wrong maximum",
       {EPortalFault::WrongMaxLength, 3},
       "Parameter Parsing Error: Parm#: 3 MaxLen 5 is incorrect [4].",
       true},
      {"value that fails its format",
       {EPortalFault::BadValue, 3, "12a4"},
       "Parameter Parsing Error: Parm#: 3 failed to Validate (1) [TERMINAL ID|NS1|4|4|12a4]",
       true},
      {"password too long: shown masked",
       {EPortalFault::BadValue, 10, "thirteenchars"},
       "Parameter Parsing Error: Parm#: 10 failed to Validate (1) [ORVO CLIENT/SERVER PASSWORD|AN2|0|12|XXXXXXXXXXXXX]",
       true},
      {"wrong challenge answer", {EPortalFault::WrongChallengeAnswer}, "Parms: Challenge Verification Failed!", true},
      {"answer in lower case", {EPortalFault::LowerCaseAnswer}, "Parms: Challenge Verification Failed!", true},
      {"portal error",
       {EPortalFault::PortalError, 3, "", "Merchant not on file"},
       "Error(VORN): Merchant not on file",
       true},
      {"challenge without a body",
       {EPortalFault::EmptyChallenge},
       "Unable to Parse 1 - Content%2dLength%3a+0%0d%0a%0d%0a",
       true},
      {"reply without a body",
       {EPortalFault::EmptyReply},
       "Unable to Parse 2 - Content%2dLength%3a+0%0d%0a%0d%0a",
       true},
      {"cut before the challenge", {EPortalFault::CutBeforeChallenge}, "Wait Message 1 Failed - " + timeout, false},
      {"cut before the reply", {EPortalFault::CutBeforeReply}, "Wait Message 2 Failed - " + timeout, false},
      {"cut inside the reply", {EPortalFault::CutInsideReply}, "Wait Message 2 Failed - " + timeout, false},
      {"silent before the challenge",
       {EPortalFault::SilentBeforeChallenge},
       "Wait Message 1 Failed - " + timeout,
       true},
      {"silent before the reply", {EPortalFault::SilentBeforeReply}, "Wait Message 2 Failed - " + timeout, true},
      {"silent inside the reply: what came is checked",
       {EPortalFault::SilentInsideReply},
       "Parms: Challenge Verification Failed!",
       true},
  };
  // The silent cases last until the message budget runs out, so a short one keeps the loop quick.
  // The setter is static and is called once for all the clients built below.
  CVornClient::SetMessageBudgetForTest(kShortBudgetMs);
  const std::string before = Stored();
  // Both the set and the bytes of its file are kept, since a refusal must change neither. They are
  // taken once, before the loop, so each case is held against the state before the first refusal.
  const std::string beforeFile = m_folder.Read(kParamStoreFileName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CPortalSimOptions options = SimOptions();
    options.extraItems = c.extraItems;
    // A new simulator for each case gives it a single fault and a single exchange, which
    // OnlyExchange depends on.
    auto sim = StartSim(options);
    sim->SetFault(c.fault);
    std::string text;
    EXPECT_FALSE(Download(Address(*sim), "", &text));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(Stored(), before);
    EXPECT_EQ(m_folder.Read(kParamStoreFileName), beforeFile);
    // The faults lie on the portal's side, so the simulator must find nothing wrong with what the
    // client sent, even in an exchange that fails.
    const CPortalExchange exchange = OnlyExchange(*sim);
    EXPECT_TRUE(exchange.mismatches.empty()) << exchange.mismatches.front();
    // The outcome is the same text the client keeps as its last error. After a cut there is no
    // connection to send it on, so the simulator's record is not compared.
    if (c.outcomeArrives) {
      EXPECT_EQ(exchange.Outcome(), c.text);
    }
  }
}

TEST_F(PortalSimulatorDownloadTest, ReplyShownRawNeverShowsThePassword) {
  auto sim = StartSim();
  // Without a length header the client cannot split the reply and quotes what it received in its
  // error text. The quoted reply contains the password item, so this is the case where masking
  // matters.
  sim->SetFault(CPortalFault(EPortalFault::HeaderlessReply));
  std::string text;
  EXPECT_FALSE(Download(Address(*sim), "", &text));
  const std::string prefix = "Unable to Parse 2 - ";
  // A fatal check, because the searches below mean something only if the text really quotes the
  // reply.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  // The reply is there, URL-encoded, with the password's characters as 'X' (as received and in
  // its encoded form alike).
  EXPECT_NE(text.find("99022879997"), std::string::npos) << text;
  // In the reply the password stands between '|' (%7c) and the separator (%1c). Its 11 characters
  // must appear as 11 X, so the masked value is found at its place and not just missing.
  EXPECT_NE(text.find("%7c" + std::string(std::strlen(kPassword), 'X') + "%1c"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  // Both forms are searched, since the password could show as received or, after encoding, with
  // its blank and '@' replaced.
  EXPECT_EQ(text.find(UrlEncode(kPassword)), std::string::npos);
  // The portal is sent this same text as the outcome, so the masking covers what leaves the client
  // too.
  EXPECT_EQ(OnlyExchange(*sim).Outcome(), text);
  EXPECT_EQ(Stored(), paramtest::Defaults().ToDelimited());
}

TEST_F(PortalSimulatorDownloadTest, ReplyInSmallRecordsOrWithoutItsLastSeparatorIsStored) {
  const struct {
    const char* why;
    size_t recordSize;
    bool omitFinalFs;
  } cases[] = {
      {"records of 7 bytes", 7, false},
      {"no FS after the last item", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The store is cleared for each case; otherwise the password left by the first download would
    // satisfy the check of the second.
    ASSERT_TRUE(g_ParamStore.ClearParamSettings());
    CPortalSimOptions options = SimOptions();
    // Records of 7 bytes split even the header: "Content-Length: " has 16 characters and so
    // reaches into a third record. The client must join records before it parses.
    options.recordSize = c.recordSize;
    // The client expects 22 parameters, so a last item that was dropped for want of its separator
    // would give 21 and a refusal.
    options.omitFinalFs = c.omitFinalFs;
    auto sim = StartSim(options);
    std::string text;
    ASSERT_TRUE(Download(Address(*sim), "", &text)) << text;
    EXPECT_EQ(OnlyExchange(*sim).Outcome(), "OK");
    EXPECT_EQ(g_ParamStore.GetParamSettings().GetParamMap().GetParamValue(PARAM_CLIENT_SERVER_PASSWORD), kPassword);
  }
}

TEST_F(PortalSimulatorDownloadTest, ChallengeIsCheckedBothWays) {
  // A portal with another pass phrase: it finds our answer wrong, and we find its answer wrong.
  auto stranger = StartSim(SimOptions("another portal phrase"));
  std::string text;
  EXPECT_FALSE(Download(Address(*stranger), "", &text));
  // The client reports its own finding about the portal's answer, although the portal objected to
  // the client's answer as well.
  EXPECT_EQ(text, "Parms: Challenge Verification Failed!");
  const CPortalExchange refused = OnlyExchange(*stranger);
  // Exactly one mismatch, and it names CR: the other items of the request were right, so the
  // phrase alone made the difference.
  ASSERT_EQ(refused.mismatches.size(), 1u);
  EXPECT_NE(refused.mismatches.front().find("CR"), std::string::npos) << refused.mismatches.front();
  EXPECT_EQ(refused.Outcome(), text);

  // The same key but a device the portal does not expect: the answer is right, so the portal's
  // refusal is what the client reports.
  auto sim = StartSim();
  // The setting is changed after the simulator got its expected identifier and before Download
  // builds its client, so the two sides disagree on the device alone.
  m_settings.Set("portal", "device_id", "OTHER-DEVICE");
  EXPECT_FALSE(Download(Address(*sim), "", &text));
  // Just the start is compared, as the words after it are the simulator's account of what it
  // refused.
  EXPECT_EQ(text.rfind("Error(VORN): Request refused: ", 0), 0u) << text;
  EXPECT_EQ(Stored(), paramtest::Defaults().ToDelimited());
}

TEST_F(PortalSimulatorDownloadTest, SecondaryServesWhenThePrimaryIsDownOrUnverified) {
  // Declared outside the loop so that the port stays bound for the whole test and no other program
  // can start listening on it.
  portaltest::CClosedPort down;
  auto unverified = StartSim(SimOptions(), nullptr);  // a CA of its own, not trusted here
  const struct {
    const char* why;
    std::string primary;
  } cases[] = {
      {"primary down", down.Address()},
      {"primary unverified", Address(*unverified)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Starting from a cleared store, the merchant ID checked below must come from this round's
    // secondary and not from the round before.
    ASSERT_TRUE(g_ParamStore.ClearParamSettings());
    // A new secondary for each round, because OnlyExchange demands exactly one exchange in its
    // record.
    auto secondary = StartSim();
    std::string text;
    ASSERT_TRUE(Download(c.primary, Address(*secondary), &text)) << text;
    EXPECT_EQ(OnlyExchange(*secondary).Outcome(), "OK");
    EXPECT_EQ(g_ParamStore.GetParamSettings().GetParamMap().GetParamValue(PARAM_MERCHANT_ID), "99022879997");
  }
  // The unverified primary got nothing from the client.
  for (const CPortalExchange& exchange : unverified->Exchanges()) EXPECT_TRUE(exchange.received.empty());
}

TEST_F(PortalSimulatorDownloadTest, UnverifiedPortalIsRefusedAndNothingIsSentOrStored) {
  auto unverified = StartSim(SimOptions(), nullptr);
  std::string text;
  // With no secondary to turn to, the certificate error of the primary remains as the final error
  // text.
  EXPECT_FALSE(Download(Address(*unverified), "", &text));
  EXPECT_EQ(text.rfind("VerifyCertificateChain Failed (F) - Error = ", 0), 0u) << text;
  EXPECT_EQ(Stored(), paramtest::Defaults().ToDelimited());
  // There is no wait for an exchange here. A broken handshake may leave no record or an empty one,
  // and the loop accepts both as long as nothing was received from the client.
  for (const CPortalExchange& exchange : unverified->Exchanges()) EXPECT_TRUE(exchange.received.empty());
}

// The program in a process of its own: a download stored for the next start, then a refused one
// that leaves it in place.
TEST(PortalDownloadProgramSimulatorTest, ProgramStoresTheSetForTheNextStartAndReportsRefusals) {
  testsupport::CTempFolder folder;
  auto sim = StartSim();
  // The simulator's CA is written into the working folder and named in the ini by its bare file
  // name, so the program has to find it relative to the folder given with --workdir.
  folder.Write("sim-ca.pem", sim->CaChainPem());
  portaltest::CIniValues ini = portaltest::BaseIni(folder);
  ini["tls"] = {{"ca_file", "sim-ca.pem"}};
  ini["portal"] = {{"primary_server", Address(*sim)}, {"device_id", kDeviceId}, {"machine_id", kMachineId}};
  portaltest::WriteIni(folder, ini);

  portaltest::CProgramRun run = portaltest::RunProgram({"--workdir", folder.Path()});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output, "Parameters Successfully Loaded\n");
  ASSERT_TRUE(sim->WaitForExchanges(1, kExchangeWaitMs));
  EXPECT_TRUE(sim->Exchanges().front().mismatches.empty());
  // Kept as bytes before the second run, which must leave this file exactly as it is.
  const std::string stored = folder.Read(kParamStoreFileName);

  // The next start (a store of this process) has the downloaded set in force.
  {
    // The block limits the change of working folder to this part of the test. The relative names
    // of the log folder and of the stored file depend on it while the second store is loading.
    testsupport::CWorkFolderScope work(folder.Path());
    // This test has no fixture behind it, so it installs the defaults itself before the store is
    // built and loaded.
    paramtest::InstallDefaults();
    ASSERT_TRUE(platform::CreateFolder("test-logs"));
    CLogWriter logger("test-logs");
    CParamStore next;
    next.SetLogWriter(&logger);
    ASSERT_TRUE(next.LoadParamSettings());
    logger.Stop();
    const CParamMap values = next.GetParamSettings().GetParamMap();
    EXPECT_EQ(values.GetParamValue(PARAM_MERCHANT_ID), "99022879997");
    EXPECT_EQ(values.GetParamValue(PARAM_CLIENT_SERVER_PASSWORD), kPassword);
  }

  // The simulator keeps running between the two runs and only its behaviour changes, so the ini
  // and the CA file stay valid for the second run.
  sim->SetFault(CPortalFault(EPortalFault::PortalError, 3, "", "Device suspended"));
  run = portaltest::RunProgram({"--workdir", folder.Path()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "Parameter Load Failed - Error(VORN): Device suspended\n");
  EXPECT_EQ(folder.Read(kParamStoreFileName), stored);
  // Neither run logged the password.
  EXPECT_EQ(ReadLogs(folder.File("CORVANE_LOGS")).find(kPassword), std::string::npos);
  // This text in the log shows that the folder was read and the refused run did write there, which
  // gives the search for the password its meaning.
  EXPECT_NE(ReadLogs(folder.File("CORVANE_LOGS")).find("Parameter Load Failed - Error(VORN): Device suspended"),
            std::string::npos);
}
