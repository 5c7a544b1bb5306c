// Each connection is one download as the portal sees it. The portal waits for every client
// message with one budget (messageWaitMs), and after its reply keeps listening until the client
// disconnects, so that the outcome message and anything sent after it are on record. A fault
// replaces one step; the rest of the exchange runs as usual, so a test sees what the client
// does next (its outcome text above all).
#include "tools/portalsim/PortalSimulator.h"

#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "platform/Tick.h"
#include "tools/tlspeer/TlsTestServer.h"

namespace portalsim {

using tlspeer::CTlsPeerConnection;

namespace {

struct CFaultNameEntry {
  EPortalFault kind;
  const char* name;
};
// Serves both directions of the name lookup and, through FaultName, the usage text. A kind without
// a row would be printed as "none" and could not be chosen by name.
const CFaultNameEntry kFaultNames[] = {
    {EPortalFault::None, "none"},
    {EPortalFault::WrongItemCount, "wrong-item-count"},
    {EPortalFault::WrongTypeCode, "wrong-type-code"},
    {EPortalFault::WrongMinLength, "wrong-min-length"},
    {EPortalFault::WrongMaxLength, "wrong-max-length"},
    {EPortalFault::BadValue, "bad-value"},
    {EPortalFault::WrongChallengeAnswer, "wrong-challenge-answer"},
    {EPortalFault::LowerCaseAnswer, "lower-case-answer"},
    {EPortalFault::PortalError, "portal-error"},
    {EPortalFault::OddChallenge, "odd-challenge"},
    {EPortalFault::EmptyChallenge, "empty-challenge"},
    {EPortalFault::EmptyReply, "empty-reply"},
    {EPortalFault::HeaderlessReply, "headerless-reply"},
    {EPortalFault::CutBeforeChallenge, "cut-before-challenge"},
    {EPortalFault::CutBeforeReply, "cut-before-reply"},
    {EPortalFault::CutInsideReply, "cut-inside-reply"},
    {EPortalFault::SilentBeforeChallenge, "silent-before-challenge"},
    {EPortalFault::SilentBeforeReply, "silent-before-reply"},
    {EPortalFault::SilentInsideReply, "silent-inside-reply"},
};

// CheckRequest compares the request's keys with this list in exactly this order.
const char* const kRequestKeys[] = {"REQ", "AVER", "CC", "CR", "DEVID", "MACHINE_ID", "PVER", "PHVER", "SDT"};

// Reads whole messages from the client over the TLS engine.
class CClientReader {
public:
  explicit CClientReader(CTlsPeerConnection& connection) : m_connection(connection) {}

  // The next whole message within timeoutMs; false when the client left, the wait ran out or
  // the simulator stops.
  bool Next(int timeoutMs, CFramedMessage* message) {
    // The budget covers the whole message, however many reads it takes: with 10000 ms and 4000 ms
    // gone, the next read may wait 6000 ms.
    const uint32_t start = platform::GetTickCount();
    for (;;) {
      // Tried before the closed flag, so messages that arrived together with the client's goodbye
      // are still handed out, one on each call.
      if (TakeMessage(&m_pending, message)) return true;
      if (m_closed) return false;
      const auto elapsed = static_cast<int>(platform::TickElapsed(start, platform::GetTickCount()));
      if (elapsed >= timeoutMs) return false;
      const std::string bytes = m_connection.ReceiveSome(timeoutMs - elapsed);
      if (bytes.empty()) {
        // Nothing before the wait's end: the socket closed or the simulator stops.
        if (static_cast<int>(platform::TickElapsed(start, platform::GetTickCount())) < timeoutMs) m_closed = true;
        // Goes round again instead of returning, so the checks at the top of the loop decide
        // between closed and timed out.
        continue;
      }
      const bool ok = m_connection.Engine().Feed(bytes);
      // Sent even when Feed failed, so whatever the engine has produced for the client still goes
      // out.
      m_connection.SendRaw(m_connection.Engine().TakeOutput());
      bool closeNotify = false;
      // The plaintext is kept before the closed flag is set, so data in front of a close notify is
      // not lost.
      m_pending += m_connection.Engine().TakePlaintext(&closeNotify);
      if (!ok || closeNotify) m_closed = true;
    }
  }
  // True after the client left, the TLS engine failed or the simulator stopped. A wait that merely
  // ran out does not set it.
  bool Closed() const { return m_closed; }

private:
  CTlsPeerConnection& m_connection;
  // Bytes received but not yet returned as a message. They stay here between calls, since one read
  // may hold part of a message or several messages.
  std::string m_pending;
  bool m_closed = false;
};

// The bytes in TLS records of at most recordSize plaintext bytes each (0: as few as possible),
// all in one write.
bool SendMessageText(CTlsPeerConnection& connection, const std::string& bytes, size_t recordSize) {
  if (recordSize == 0) return connection.SendRaw(connection.Engine().Seal(bytes));
  std::string records;
  // With 40 bytes and a record size of 16, the records carry 16, 16 and 8 bytes. They are joined
  // before sending, so the split is in the TLS records and not in separate writes.
  for (size_t at = 0; at < bytes.size(); at += recordSize)
    records += connection.Engine().Seal(bytes.substr(at, recordSize));
  return connection.SendRaw(records);
}

// Records every message until the client leaves or waitMs have passed.
void ListenUntilClosed(CClientReader& reader, int waitMs, CPortalExchange* exchange) {
  const uint32_t start = platform::GetTickCount();
  CFramedMessage message;
  for (;;) {
    const auto elapsed = static_cast<int>(platform::TickElapsed(start, platform::GetTickCount()));
    if (elapsed >= waitMs || !reader.Next(waitMs - elapsed, &message)) return;
    exchange->received.push_back(message);
  }
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// SDT: fourteen digits YYYYMMDDhhmmss of a real UTC time, near this machine's clock when a skew
// is given. Empty when it is fine.
std::string CheckSendTime(const std::string& sdt, int skewSeconds) {
  // Only digits get past this test, so the atoi calls below cannot meet a sign, a blank or a
  // number too large for int.
  if (sdt.size() != 14 || sdt.find_first_not_of("0123456789") != std::string::npos)
    return "SDT: expected fourteen digits YYYYMMDDhhmmss, got " + Quoted(sdt);
  auto field = [&](size_t at, size_t length) { return std::atoi(sdt.substr(at, length).c_str()); };
  using namespace std::chrono;
  const year_month_day date{year{field(0, 4)}, month{static_cast<unsigned>(field(4, 2))},
                            day{static_cast<unsigned>(field(6, 2))}};
  const int hour = field(8, 2), minute = field(10, 2), second = field(12, 2);
  // date.ok() knows the length of each month, so 20230229 is refused while 20240229 passes. Second
  // 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return "SDT: not a valid date and time: " + Quoted(sdt);
  // The form has been checked by now; a negative skew leaves out only the comparison with the
  // clock.
  if (skewSeconds < 0) return {};
  const auto sent = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
  // Positive when the client's time lies behind this machine's, negative when it lies ahead.
  // Fractions are cut off, so with a limit of 600 a difference of 600.9 s still passes and 601 s
  // does not.
  const auto skew = duration_cast<seconds>(system_clock::now() - sent).count();
  if (std::llabs(skew) > skewSeconds)
    return "SDT: " + Quoted(sdt) + " is " + std::to_string(skew) + " s away from this machine's UTC time";
  return {};
}

// Returns the mismatch text, or an empty string when the values agree; CheckRequest records only
// texts that are not empty.
std::string ExpectValue(const std::string& key, const std::string& got, const std::string& expected) {
  if (got == expected) return {};
  return key + ": expected " + Quoted(expected) + ", got " + Quoted(got);
}

std::string ExpectIdentity(const std::string& key, const std::string& got, const std::string& expected) {
  if (expected.empty()) return got.empty() ? key + ": empty" : std::string();
  return ExpectValue(key, got, expected);
}

// Builds "name|type|min|max|value". The fault touches only the item whose number it names, and one
// field of it: parameter 3 is normally "TERMINAL ID|NS1|4|4|0001", and WrongMinLength turns it
// into "TERMINAL ID|NS1|5|4|0001".
std::string ParameterItem(int n, const std::string& value, const CPortalFault& fault) {
  const CParameterLayout& layout = ParameterLayout(n);
  std::string type = layout.type;
  int minLength = layout.minLength, maxLength = layout.maxLength;
  std::string sent = value;
  if (n == fault.parameter) {
    switch (fault.kind) {
      case EPortalFault::WrongTypeCode:
        // AN1 becomes NS1 and every other type becomes AN1, so the code sent always differs from
        // the right one.
        type = type == "AN1" ? "NS1" : "AN1";
        break;
      case EPortalFault::WrongMinLength:
        ++minLength;
        break;
      case EPortalFault::WrongMaxLength:
        ++maxLength;
        break;
      case EPortalFault::BadValue:
        // A value given with the fault is sent as it is, without a check that the format really
        // refuses it.
        sent = fault.value.empty() ? FailingValue(n) : fault.value;
        break;
      default:
        break;
    }
  }
  return std::string(layout.name) + "|" + type + "|" + std::to_string(minLength) + "|" + std::to_string(maxLength) +
         "|" + sent;
}

std::string ChallengeAnswerItem(std::string answer, EPortalFault kind) {
  // Picks a digit that differs from the present one, so the answer is wrong whatever it began
  // with, yet keeps its length and stays hex. An empty answer is left alone.
  if (kind == EPortalFault::WrongChallengeAnswer && !answer.empty()) answer[0] = answer[0] == '0' ? '1' : '0';
  // An answer made of decimal digits alone has no letters to change and goes out the same.
  if (kind == EPortalFault::LowerCaseAnswer)
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "CHALLENGE|AN1|32|32|" + answer;
}

std::string ErrorItem(const std::string& text) { return "ERROR|AN2|0|255|" + text; }

}  // namespace

const char* FaultName(EPortalFault kind) {
  for (const auto& entry : kFaultNames)
    if (entry.kind == kind) return entry.name;
  return "none";
}

std::optional<EPortalFault> FaultByName(const std::string& name) {
  for (const auto& entry : kFaultNames)
    if (name == entry.name) return entry.kind;
  return std::nullopt;
}

std::string CPortalExchange::RequestItem(const std::string& key) const {
  for (const auto& [itemKey, value] : requestItems)
    if (itemKey == key) return value;
  return {};
}

// With a checked request, received[0] is that request and does not count: one message gives "",
// and three give the payload of the third. Without one, the first message may already be the
// outcome.
std::string CPortalExchange::Outcome() const {
  const size_t first = requestChecked ? 1 : 0;
  return received.size() > first ? received.back().payload : std::string();
}

// The values and the fault as they stood when a connection began, so that one exchange never mixes
// old and new settings.
struct CPortalSimulator::CSnapshot {
  CParameterValues values;
  CPortalFault fault;
};

// The initializers rely on the order of the members in the class: m_options is filled before m_key
// reads it, and m_ownPki before m_pki points into it. A pki passed in is kept as a pointer only,
// so it must outlive the simulator.
CPortalSimulator::CPortalSimulator(CPortalSimOptions options, const tlspeer::CTestPki* pki)
    : m_options(std::move(options)),
      m_key(m_options.passPhrase, m_options.evenAdd, m_options.oddAdd),
      m_ownPki(pki ? nullptr : std::make_unique<tlspeer::CTestPki>("Tessgate Portal Test Root")),
      m_pki(pki ? pki : m_ownPki.get()),
      m_values(DefaultParameterValues()) {}

CPortalSimulator::~CPortalSimulator() { Stop(); }

// Issues a certificate from the test CA, opens the port and starts serving. m_server is set only
// when all of this has worked, so after a failure Port() is still 0 and Start can be called again.
bool CPortalSimulator::Start(std::string* error) {
  if (m_server) {
    *error = "already started";
    return false;
  }
  tlspeer::CLeafOptions leafOptions;
  leafOptions.dnsNames = m_options.dnsNames;
  leafOptions.ipAddresses = m_options.ipNames;
  tlspeer::CIssued leaf = m_pki->IssueLeaf(leafOptions);
  if (!leaf) {
    *error = "cannot issue the portal's certificate";
    return false;
  }
  auto server = std::make_unique<tlspeer::CTlsTestServer>(tlspeer::CServerIdentity{leaf, {m_pki->Intermediate()}});
  if (server->Port() == 0) {
    *error = "cannot listen on 127.0.0.1";
    return false;
  }
  // The handler captures this, so the server must be gone before the simulator's other members are
  // destroyed.
  if (!server->Start([this](CTlsPeerConnection& connection) { Serve(connection); }, std::numeric_limits<int>::max())) {
    *error = "cannot start the portal's thread";
    return false;
  }
  m_server = std::move(server);
  return true;
}

// Values, fault and recorded exchanges are kept. A later Start creates a new server with a new
// certificate, so the port has to be asked for again.
void CPortalSimulator::Stop() { m_server.reset(); }

uint16_t CPortalSimulator::Port() const { return m_server ? m_server->Port() : 0; }

std::string CPortalSimulator::CaChainPem() const {
  return tlspeer::CTestPki::ChainPem({&m_pki->Root(), &m_pki->Intermediate()});
}

void CPortalSimulator::SetValues(const CParameterValues& values) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_values = values;
}

void CPortalSimulator::SetValue(int parameter, const std::string& value) {
  std::lock_guard<std::mutex> guard(m_lock);
  // A number outside 0 to 21 is ignored without an error.
  if (parameter >= 0 && parameter < kParameterCount) m_values[parameter] = value;
}

void CPortalSimulator::SetFault(const CPortalFault& fault) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_fault = fault;
}

// Returns a copy taken under the lock, so the caller can go through it while further exchanges are
// being added.
std::vector<CPortalExchange> CPortalSimulator::Exchanges() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_exchanges;
}

bool CPortalSimulator::WaitForExchanges(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(m_lock);
  // The count covers all exchanges since construction, not just new ones: to wait for one more
  // after two, ask for three. The lock is released while waiting, so Serve can add its record.
  return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_exchanges.size() >= count; });
}

// Runs for each connection. The lock is held only to copy the setup and to store the result;
// holding it during the exchange would block setters and readers for as long as the client takes.
void CPortalSimulator::Serve(CTlsPeerConnection& connection) {
  CSnapshot setup;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    setup.values = m_values;
    setup.fault = m_fault;
  }
  CPortalExchange exchange;
  RunExchange(connection, setup, &exchange);
  std::lock_guard<std::mutex> guard(m_lock);
  // Every connection leaves a record, also one that failed its handshake or was cut, so waiting by
  // count works for the fault cases too.
  m_exchanges.push_back(std::move(exchange));
  m_changed.notify_all();
}

// Runs the steps in order and fills *exchange as it goes. Each early return is a fault or a client
// that sent no request, and what has been recorded up to then stays in the record.
void CPortalSimulator::RunExchange(CTlsPeerConnection& connection, const CSnapshot& setup, CPortalExchange* exchange) {
  const EPortalFault fault = setup.fault.kind;
  if (!connection.Handshake(m_options.messageWaitMs)) return;
  exchange->handshakeDone = true;
  CClientReader reader(connection);
  // The common end of an exchange: record what the client still sends, then note whether it left.
  // The paths that cut the connection skip this, so clientClosed stays false when the portal
  // itself closed.
  auto finish = [&](int listenMs) {
    ListenUntilClosed(reader, listenMs, exchange);
    exchange->clientClosed = reader.Closed();
  };

  // Step 1: the challenge.
  if (fault == EPortalFault::CutBeforeChallenge) return connection.Close();
  if (fault == EPortalFault::SilentBeforeChallenge) return finish(m_options.silenceMs);
  // 16 bytes become 32 hex digits, the length the client's own CC must have as well.
  Bytes challenge(16);
  RAND_bytes(challenge.data(), static_cast<int>(challenge.size()));
  exchange->challenge = fault == EPortalFault::EmptyChallenge ? std::string() : HexOf(challenge);
  // Shortens the recorded text itself, so CheckRequest sees the same 31 digits the client got.
  if (fault == EPortalFault::OddChallenge) exchange->challenge.pop_back();
  const size_t recordSize = m_options.recordSize;
  SendMessageText(connection, FrameMessage(exchange->challenge), recordSize);
  // No request is expected after an empty challenge. requestChecked stays false, so Outcome()
  // counts the client's first message.
  if (fault == EPortalFault::EmptyChallenge) return finish(m_options.messageWaitMs);

  // Step 2: the parameter request.
  CFramedMessage request;
  if (!reader.Next(m_options.messageWaitMs, &request)) {
    exchange->mismatches.push_back("no request arrived");
    exchange->clientClosed = reader.Closed();
    return;
  }
  // The request must be the first entry in received, because Outcome() skips exactly that one.
  exchange->received.push_back(request);
  exchange->requestChecked = true;
  // Must run before BuildReply, which takes the client's answer from expectedAnswer and chooses
  // between parameters and refusal by the mismatches found here.
  CheckRequest(request, exchange);

  // Step 3: the reply.
  if (fault == EPortalFault::CutBeforeReply) return connection.Close();
  if (fault == EPortalFault::SilentBeforeReply) return finish(m_options.silenceMs);
  exchange->replyPayload = fault == EPortalFault::EmptyReply ? std::string() : BuildReply(setup, *exchange);
  // The headerless form puts an empty line in front of the payload where the length line would be.
  const std::string framed =
      fault == EPortalFault::HeaderlessReply ? "\r\n" + exchange->replyPayload : FrameMessage(exchange->replyPayload);
  if (fault == EPortalFault::CutInsideReply || fault == EPortalFault::SilentInsideReply) {
    // Counts back from the end, so the header goes out whole: of a 101-byte payload the last 50
    // bytes are held back and 51 are sent.
    SendMessageText(connection, framed.substr(0, framed.size() - exchange->replyPayload.size() / 2), recordSize);
    if (fault == EPortalFault::CutInsideReply) return connection.Close();
    return finish(m_options.silenceMs);
  }
  // This path also carries faults inside the reply's content, which is why the portal goes on to
  // listen for the client's outcome below.
  SendMessageText(connection, framed, recordSize);

  // Step 4: the outcome, and anything after it.
  finish(m_options.messageWaitMs);
}

// Collects every mismatch instead of stopping at the first. Their order matters: BuildReply puts
// the first one into its refusal, so framing comes before the items.
void CPortalSimulator::CheckRequest(const CFramedMessage& request, CPortalExchange* exchange) const {
  std::vector<std::string>& mismatches = exchange->mismatches;
  if (std::string framing = CheckRequestFraming(request); !framing.empty()) mismatches.push_back(framing);
  // Receives the mismatch list too, so what SplitItems adds stands between the framing problem and
  // the item checks.
  exchange->requestItems = SplitItems(request.payload, &mismatches);

  // Both key lists are joined with commas and compared as text, so a missing, extra, repeated or
  // misplaced item gives one mismatch that shows both orders.
  std::string order, expectedOrder;
  for (const auto& item : exchange->requestItems) order += (order.empty() ? "" : ",") + item.first;
  for (const char* key : kRequestKeys) expectedOrder += (expectedOrder.empty() ? "" : ",") + std::string(key);
  if (order != expectedOrder) mismatches.push_back("items: expected " + expectedOrder + ", got " + order);

  auto item = [&](const char* key) { return exchange->RequestItem(key); };
  Bytes clientChallenge;
  const std::string cc = item("CC");
  // When this fails, expectedAnswer stays empty, and the refusal carries an empty challenge
  // answer.
  if (cc.size() != 32 || !BytesOfHex(cc, &clientChallenge))
    mismatches.push_back("CC: expected 32 upper-case hex digits, got " + Quoted(cc));
  else
    exchange->expectedAnswer = m_key.Answer(clientChallenge);

  Bytes serverChallenge;
  // A challenge with an odd number of digits cannot be turned into bytes, so after OddChallenge
  // the right CR is an empty one.
  const std::string expectedCr =
      exchange->challenge.size() % 2 == 0 && BytesOfHex(exchange->challenge, &serverChallenge)
          ? m_key.Answer(serverChallenge)
          : std::string();
  // An item that is absent reads as "", so it is reported here as well as in the order check,
  // except where an empty value is what is expected.
  for (std::string problem :
       {ExpectValue("REQ", item("REQ"), "ORVO_PARAMETERS"), ExpectValue("AVER", item("AVER"), "5.04"),
        ExpectValue("CR", item("CR"), expectedCr), ExpectIdentity("DEVID", item("DEVID"), m_options.expectedDeviceId),
        ExpectIdentity("MACHINE_ID", item("MACHINE_ID"), m_options.expectedMachineId),
        ExpectValue("PVER", item("PVER"), "3"), ExpectValue("PHVER", item("PHVER"), "1"),
        CheckSendTime(item("SDT"), m_options.sendTimeSkewSeconds)}) {
    if (!problem.empty()) mismatches.push_back(problem);
  }
}

std::string CPortalSimulator::BuildReply(const CSnapshot& setup, const CPortalExchange& exchange) const {
  CItems items;
  // Takes precedence over faults in the reply's content: a refused request gets the same two items
  // whatever the fault, and neither extraItems nor omitFinalFs applies.
  if (!exchange.mismatches.empty()) {
    // A request that is not as it should be gets no parameters, only the portal's refusal.
    items.emplace_back("500", ChallengeAnswerItem(exchange.expectedAnswer, EPortalFault::None));
    items.emplace_back("510", ErrorItem("Request refused: " + exchange.mismatches.front()));
    return JoinItems(items);
  }
  const CPortalFault& fault = setup.fault;
  for (int n = 0; n < kParameterCount; ++n) {
    // The items after the gap keep their own numbers: leaving out parameter 3 gives 0, 1, 2, 4 and
    // so on up to 21.
    if (fault.kind == EPortalFault::WrongItemCount && n == fault.parameter) continue;
    items.emplace_back(std::to_string(n), ParameterItem(n, setup.values[n], fault));
  }
  items.emplace_back("500", ChallengeAnswerItem(exchange.expectedAnswer, fault.kind));
  // The error item is added after the complete set of parameters and the right challenge answer;
  // it does not replace them.
  if (fault.kind == EPortalFault::PortalError) items.emplace_back("510", ErrorItem(fault.text));
  std::string payload = JoinItems(items) + m_options.extraItems;
  // Looks at the end of the finished payload, so when extraItems ends in FS it is that FS which is
  // removed.
  if (m_options.omitFinalFs && !payload.empty() && payload.back() == kFs) payload.pop_back();
  return payload;
}

}  // namespace portalsim
