/*
 * Sets up a working folder, runs the simulators and the server on it as child processes, and lets
 * tests drive lanes and read the results. Start writes the settings, launches datawire-sim, hands
 * its ports on through the parameter download and starts the server last, since each step needs
 * what the earlier ones produced. A Sale logs in over the port StartServer found, sends one
 * request and turns the frames into an outcome, while balances and messages come over the control
 * channel. Sales may run on many threads, so the invoice counter and the report lines are locked.
 */
#include "tests/fault/FaultSite.h"

#include "tests/support/ControlChannelClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace fault {

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::RemainingMs;

std::string RandomPhrase(size_t length) {
  // Leaves out I, O, l, 0 and 1, which are easily mistaken for one another. The modulus below uses
  // sizeof less one so that the terminating NUL is never picked.
  static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::random_device device;
  std::string phrase;
  for (size_t i = 0; i < length; ++i) phrase += kChars[device() % (sizeof kChars - 1)];
  return phrase;
}

// "host 0 127.0.0.1:40211" -> 40211
int PortOfLine(const std::string& line) {
  const size_t colon = line.rfind(':');
  // Without a colon the result is -1, and atoi gives 0 when no digits follow it, so callers test
  // for a port above 0.
  return colon == std::string::npos ? -1 : std::atoi(line.c_str() + colon + 1);
}

std::mutex g_reportLock;
std::vector<std::string> g_report;

}  // namespace

// ---- CFaultSite

CFaultSite::CFaultSite() {
  // These secrets go into tessgate.ini in Start and into the login in Lane, so both ends work from
  // the same values.
  m_secrets.passPhrase = RandomPhrase(32);
  m_secrets.evenAdd = 17;
  m_secrets.oddAdd = 41;
}

CFaultSite::~CFaultSite() {
  // The server goes first, so it does not see its hosts vanish. m_folder is declared before both
  // children and is therefore destroyed after them.
  m_server.Kill();
  if (m_datawire.Running()) {
    Control("quit");
    m_datawire.Stop(10000);
  }
}

bool CFaultSite::Start(std::string* error) {
  const std::string portalPhrase = RandomPhrase(32);
  std::ofstream ini(m_folder.File("tessgate.ini"));
  // The [portal] section must stay last here: DownloadParameters appends primary_server to the end
  // of the file, and the line belongs to whichever section is open there.
  ini << "[crypto]\nlane_passphrase = " << m_secrets.passPhrase << "\nportal_passphrase = " << portalPhrase
      << "\npassphrase_even_add = " << m_secrets.evenAdd << "\npassphrase_odd_add = " << m_secrets.oddAdd
      << "\nkey_store_dir = keys\n[lanes]\nport = 0\n[params]\ndefault_phone_number = 18005550100\n"
      << "[tls]\nca_file = ca.pem\n[portal]\ndevice_id = FAULTSUITE\nmachine_id = FAULTHOST\n";
  // Closing flushes the text before the child processes read the file and before later steps
  // reopen it to append.
  ini.close();
  ::chmod(m_folder.File("tessgate.ini").c_str(), 0600);
  if (!StartSimulators(error)) return false;
  if (!DownloadParameters(error)) return false;
  if (m_skipStartUpDiscovery) {
    // Parameter 11 "Y": the server starts on its built-in hosts, datawire-sim's two.
    std::ofstream hosts(m_folder.File("tessgate.ini"), std::ios::app);
    // This opens a new section, so it has to come after DownloadParameters has added its line to
    // [portal].
    hosts << "[datawire]\nprimary_host = 127.0.0.1:" << m_hostPorts[0]
          << "\nsecondary_host = 127.0.0.1:" << m_hostPorts[1] << "\n";
  }
  return StartServer(error);
}

bool CFaultSite::StartSimulators(std::string* error) {
  const std::string tools = TESSGATE_TOOLS_DIR;
  if (!m_datawire.Start({tools + "/dwsim/datawire-sim", "--hosts", "2", "--ca-file", m_folder.File("dw-ca.pem"),
                         "--control-port", "0", "--start-balance", std::to_string(kStartBalance)},
                        m_folder.File("datawire-sim.err"))) {
    *error = "datawire-sim could not be started";
    return false;
  }
  if (!m_datawire.WaitForLine("ready", 20000)) {
    *error = "datawire-sim did not get ready: " + testsupport::ReadFileBytes(m_folder.File("datawire-sim.err"));
    return false;
  }
  for (const std::string& line : m_datawire.Lines()) {
    if (line.rfind("host 0 ", 0) == 0) m_hostPorts[0] = PortOfLine(line);
    if (line.rfind("host 1 ", 0) == 0) m_hostPorts[1] = PortOfLine(line);
    if (line.rfind("control ", 0) == 0) m_controlPort = PortOfLine(line);
  }
  if (m_controlPort <= 0 || m_hostPorts[0] <= 0 || m_hostPorts[1] <= 0) {
    *error = "datawire-sim did not print its ports";
    return false;
  }
  return true;
}

bool CFaultSite::DownloadParameters(std::string* error) {
  const std::string tools = TESSGATE_TOOLS_DIR;
  std::ofstream values(m_folder.File("portal-values.txt"));
  // Parameters 7 and 8 carry the two simulator ports, which is why StartSimulators must have
  // succeeded before this runs.
  values << "1=99022879997\n7=127.0.0.1:" << m_hostPorts[0] << "\n8=127.0.0.1:" << m_hostPorts[1]
         << "\n11=" << (m_skipStartUpDiscovery ? "Y" : "N") << "\n14=0\n";
  values.close();
  CChild portal;
  if (!portal.Start(
          {tools + "/portalsim/portal-sim", "--ca-out", m_folder.File("portal-ca.pem"), "--settings",
           m_folder.File("tessgate.ini"), "--values", m_folder.File("portal-values.txt"), "--connections", "1"},
          m_folder.File("portal-sim.err"))) {
    *error = "portal-sim could not be started";
    return false;
  }
  const auto listening = portal.WaitForLine("listening on", 20000);
  if (!listening) {
    *error = "portal-sim did not listen";
    return false;
  }
  {
    // The single ca_file has to vouch for both simulators, so their certificates are joined into
    // one file. The block closes it before portal-download starts.
    std::ofstream ca(m_folder.File("ca.pem"));
    ca << testsupport::ReadFileBytes(m_folder.File("dw-ca.pem"))
       << testsupport::ReadFileBytes(m_folder.File("portal-ca.pem"));
  }
  // "portal-sim listening on 127.0.0.1:PORT (fault: none)"
  const size_t at = listening->find("127.0.0.1:");
  const int portalPort = at == std::string::npos ? -1 : std::atoi(listening->c_str() + at + 10);
  {
    std::ofstream ini(m_folder.File("tessgate.ini"), std::ios::app);
    ini << "primary_server = 127.0.0.1:" << portalPort << "\n";
  }
  CChild download;
  if (!download.Start({TESSGATE_PORTAL_DOWNLOAD_PROGRAM, "--workdir", m_folder.Path()},
                      m_folder.File("portal-download.err"))) {
    *error = "portal-download could not be started";
    return false;
  }
  // The download is waited for first, as it makes the one connection portal-sim was told to serve.
  // Only the download's exit status decides the result.
  const int status = download.Wait(60000);
  portal.Wait(10000);
  if (status != 0) {
    const auto lines = download.Lines();
    *error = "parameter download failed: " + (lines.empty() ? std::string("(no output)") : lines.back());
    return false;
  }
  return true;
}

std::vector<std::string> CFaultSite::ServerCommand() const {
  const std::string program = ServerProgram();
  std::vector<std::string> argv{program};
  // The program named tessgate takes the folder as a bare argument; any other server program gets
  // it after --workdir.
  if (std::filesystem::path(program).filename() == "tessgate") {
    argv.push_back(m_folder.Path());
  } else {
    argv.insert(argv.end(), {"--workdir", m_folder.Path()});
  }
  return argv;
}

std::vector<std::string> CFaultSite::ServerEnvironment(const std::string& runtimeName) const {
  // The desktop program allows one copy per user through a lock in the runtime folder: each
  // site's server gets a runtime folder of its own, so sites can run side by side.
  const std::string runtime = m_folder.File(runtimeName);
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  return {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime};
}

bool CFaultSite::StartServer(std::string* error, const std::vector<std::string>& environment) {
  const std::vector<std::string> argv = ServerCommand();
  const std::string& program = argv[0];
  std::vector<std::string> env = environment;
  for (std::string& entry : ServerEnvironment("run")) env.push_back(std::move(entry));
  // After a restart the log still holds the previous run's start line with its old port. Searching
  // from this mark finds only what the new server writes.
  const size_t logMark = LogText().size();
  if (!m_server.Start(argv, m_folder.File("server.err"), env)) {
    *error = "the server program could not be started: " + program;
    return false;
  }
  // lane-server prints its port; every server program logs it once it listens.
  const std::string logged = "TCP/IP Server (";
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  m_lanePort = -1;
  // Ends on a port, on the deadline or when the server's output ends, so a server that dies at
  // start does not cost the full 60 seconds. The 100 passed to WaitForLine also paces the log
  // polling.
  while (m_lanePort <= 0 && RemainingMs(deadline) > 0 && !m_server.OutputEnded()) {
    if (const auto line = m_server.WaitForLine("listening on port", 100)) {
      // Takes the text after the last space: "listening on port 40211" gives 40211.
      m_lanePort = std::atoi(line->substr(line->rfind(' ') + 1).c_str());
      break;
    }
    const std::string log = LogText();
    const size_t at = log.size() > logMark ? log.find(logged, logMark) : std::string::npos;
    // The port is accepted only once the closing words follow it, so a line still being written is
    // not read too early. atoi then stops at the bracket after the number.
    if (at != std::string::npos && log.find(") initialized successfully.", at) != std::string::npos) {
      m_lanePort = std::atoi(log.c_str() + at + logged.size());
    }
  }
  if (m_lanePort <= 0)
    *error = "the server did not start listening: " + testsupport::ReadFileBytes(m_folder.File("server.err"));
  return m_lanePort > 0;
}

std::vector<std::string> CFaultSite::Control(const std::string& command, bool listing) {
  return testsupport::AskControlChannel(m_controlPort, command, listing);
}

int64_t CFaultSite::Balance(const std::string& card) {
  const auto answer = Control("balance " + card);
  // An answer of "OK 9875" gives 9875, read from offset 3. A failed channel or any other answer
  // gives -1, which a test can tell from a balance of 0.
  if (answer.empty() || answer[0].rfind("OK ", 0) != 0) return -1;
  return std::strtoll(answer[0].c_str() + 3, nullptr, 10);
}

std::vector<CHostMessageLine> CFaultSite::Messages() {
  std::vector<CHostMessageLine> messages;
  const auto answer = Control("messages", true);
  // Entry 0 is the "OK n" line, so the messages start at 1. getline takes the rest of the line
  // whole because the text may hold spaces, and it keeps the space before it.
  for (size_t i = 1; i < answer.size(); ++i) {
    std::istringstream in(answer[i]);
    CHostMessageLine line;
    in >> line.number >> line.type >> line.response;
    std::getline(in, line.text);
    messages.push_back(line);
  }
  return messages;
}

bool CFaultSite::WaitForMessages(size_t count, int timeoutMs) {
  const auto answer = Control("wait messages " + std::to_string(count) + " " + std::to_string(timeoutMs));
  return !answer.empty() && answer[0] == "OK";
}

int CFaultSite::ReversalsFor(const std::vector<CHostMessageLine>& messages, const std::string& card) const {
  int count = 0;
  for (const CHostMessageLine& message : messages) {
    if (message.type == "0704" && message.text.find(card) != std::string::npos) ++count;
  }
  return count;
}

bool CFaultSite::WaitForLogged(const std::string& text, size_t count, size_t from, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The log is checked before the clock, so even a timeout of 0 looks once.
    if (LoggedCount(text, from) >= count) return true;
    if (RemainingMs(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polls the log with a deadline
  }
}

size_t CFaultSite::LoggedCount(const std::string& text, size_t from) const {
  const std::string log = LogText();
  size_t n = 0;
  // Each search resumes behind the last hit, so overlapping hits are not counted. The text must
  // not be empty, or the position would never advance.
  for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

std::string CFaultSite::LogText() const {
  std::string text;
  std::error_code ignored;
  // The error code overload keeps a missing log folder from throwing: the text is then empty, as
  // before the first server start. Files come in no set order, so a size used as a mark relies on
  // the text growing only at its end.
  for (const auto& entry : std::filesystem::directory_iterator(m_folder.File("CORVANE_LOGS"), ignored)) {
    text += testsupport::ReadFileBytes(entry.path().string());
  }
  return text;
}

std::unique_ptr<laneclient::CLaneClient> CFaultSite::Lane(std::string* error) {
  auto lane = std::make_unique<laneclient::CLaneClient>();
  lane->SetTimeoutMs(kLaneWaitMs);
  if (!lane->Connect("127.0.0.1", static_cast<uint16_t>(m_lanePort), error)) return nullptr;
  if (!lane->ReadGreeting(error)) return nullptr;
  bool nonceOk = false;
  const int code = lane->Login(m_secrets, &nonceOk, error);
  // A lane counts as logged in only with code 2000 and a verified nonce. The code is put in the
  // error text because tests look there for 2006, the answer over the connection limit.
  if (code != 2000 || !nonceOk) {
    if (error->empty()) *error = "login answered " + std::to_string(code);
    return nullptr;
  }
  return lane;
}

CLaneOutcome CFaultSite::Send(laneclient::CLaneClient& lane, const laneclient::CPairs& pairs) {
  CLaneOutcome outcome;
  for (const auto& [key, value] : pairs) {
    if (key == "AcctNo") outcome.card = value;
    // Rounding is needed because the product can fall just short: 1.15 times 100 is slightly under
    // 115 in a double, and truncation would give 114.
    if (key == "Purchase") outcome.amountMinor = std::llround(std::atof(value.c_str()) * 100);
  }
  if (!lane.SendRequest("LANE01", pairs, &outcome.error)) return outcome;
  laneclient::CLaneFrame frame;
  if (!lane.ReadFrame(&frame)) {
    outcome.error = "no acknowledgement";
    return outcome;
  }
  // A first frame without "Queued:" is taken as the reply itself, so a request refused outright
  // ends with replied set and acknowledged not set.
  if (frame.text.find("Queued:") != std::string::npos) {
    outcome.acknowledged = true;
    if (!lane.ReadFrame(&frame)) {
      outcome.error = "no reply after the acknowledgement";
      return outcome;
    }
  }
  outcome.replied = true;
  laneclient::CCmdResult result;
  // If the frame cannot be parsed, code stays -1 and status stays empty, so the outcome counts as
  // not approved.
  if (laneclient::ParseCmdResponse(frame.text, &result)) {
    outcome.code = result.code;
    outcome.status = result.status;
    outcome.text = result.text;
  }
  outcome.approved = outcome.status == "Approved";
  const std::string balance = laneclient::ElementValue(frame.text, "Balance");
  // With no Balance element the value stays -1, which tells the ledger check that no balance was
  // told.
  if (!balance.empty()) outcome.balanceMinor = std::llround(std::atof(balance.c_str()) * 100);
  return outcome;
}

CLaneOutcome CFaultSite::Sale(const std::string& card, int64_t amountMinor) {
  std::string error;
  auto lane = Lane(&error);
  if (!lane) {
    CLaneOutcome outcome;
    // The card is filled in even when the login fails, so the ledger can still hold this card to
    // its unchanged balance.
    outcome.card = card;
    outcome.error = "login: " + error;
    return outcome;
  }
  int invoice;
  {
    // Concurrent Sales each get an invoice number of their own, the first being 1001. The lock is
    // released before Send, so lanes do not wait for one another's replies.
    std::lock_guard<std::mutex> hold(m_invoiceLock);
    invoice = ++m_invoice;
  }
  return Send(*lane, RequestPairs("Sale", card, amountMinor, invoice));
}

CLaneOutcome CFaultSite::BalanceInquiry(const std::string& card) {
  std::string error;
  auto lane = Lane(&error);
  if (!lane) {
    CLaneOutcome outcome;
    outcome.error = "login: " + error;
    return outcome;
  }
  int invoice;
  {
    std::lock_guard<std::mutex> hold(m_invoiceLock);
    invoice = ++m_invoice;
  }
  return Send(*lane, RequestPairs("Balance", card, 0, invoice));
}

laneclient::CPairs RequestPairs(const std::string& tranCode, const std::string& card, int64_t amountMinor,
                                int invoice) {
  laneclient::CPairs pairs{{"TStream", "Transaction"},
                           {"MerchantID", "1"},
                           {"TranType", "PrePaid"},
                           {"TranCode", tranCode},
                           {"InvoiceNo", std::to_string(invoice)},
                           {"RefNo", std::to_string(invoice)},
                           {"AcctNo", card},
                           {"ExpDate", "1230"}};
  if (tranCode != "Balance") {
    char amount[32];
    // Minor units become a decimal amount: 125 gives "1.25" and 5 gives "0.05". The amount must
    // not be negative, or both parts would carry a sign. A Balance request carries no Purchase
    // pair.
    std::snprintf(amount, sizeof amount, "%lld.%02lld", static_cast<long long>(amountMinor / 100),
                  static_cast<long long>(amountMinor % 100));
    pairs.emplace_back("Purchase", amount);
  }
  return pairs;
}

std::string CardNumber(int round, int index) {
  char card[32];
  // Round 35 and index 7 give 6006490035000007. Numbers stay 16 digits long and distinct for
  // rounds up to 9999 and indexes up to 999999.
  std::snprintf(card, sizeof card, "600649%04d%06d", round, index);
  return card;
}

void RunConcurrently(int count, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(count));
  // Each thread gets its own copy of fn, but whatever fn captured by reference is shared, so
  // callers write to separate slots. An exception leaving fn would end the program.
  for (int i = 0; i < count; ++i) threads.emplace_back(fn, i);
  for (std::thread& thread : threads) thread.join();
}

void Report(const std::string& text) {
  const std::string line = std::filesystem::path(ServerProgram()).filename().string() + ": " + text;
  // One lock covers the list, the console and the file, so lines from several threads do not mix.
  // The temporary stream closes at the end of its statement, which writes the line out.
  std::lock_guard<std::mutex> hold(g_reportLock);
  g_report.push_back(line);
  std::printf("[fault] %s\n", line.c_str());
  std::fflush(stdout);
  // ./test.sh shows the collected lines after the run (ctest keeps a passing test's output).
  std::ofstream(TESSGATE_FAULT_REPORT, std::ios::app) << line << "\n";
}

void PrintReport() {
  std::lock_guard<std::mutex> hold(g_reportLock);
  std::printf("\n==== fault and load suite: what was tried and what was lost ====\n");
  for (const std::string& line : g_report) std::printf("  %s\n", line.c_str());
  std::printf("================================================================\n");
  std::fflush(stdout);
}

std::string ServerProgram() {
  // A variable that is set but empty counts as unset, so the program from the build is used.
  if (const char* program = std::getenv("TESSGATE_FAULT_SERVER"); program != nullptr && *program != '\0') {
    return program;
  }
  return TESSGATE_SERVER_PROGRAM;
}

std::string DiskFullShim() { return TESSGATE_DISKFULL_SHIM; }

}  // namespace fault
