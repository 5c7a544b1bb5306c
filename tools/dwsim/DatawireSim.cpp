#include "tools/dwsim/DatawireSim.h"

#include <fstream>

#include "platform/Socket.h"
#include "platform/Tick.h"

namespace dwsim {

using namespace platform;

namespace {

// These limits cover a whole phase, not a single read, so a client that trickles bytes does not
// extend them.
constexpr int kHandshakeMs = 10000;
constexpr int kRequestMs = 60000;
constexpr int kLingerMs = 120000;            // longest a client may keep an answered connection open
constexpr size_t kLargestRequest = 1 << 20;  // a client sending more is not a VXN client

struct CFaultName {
  EFault fault;
  const char* name;
};
// Used in both directions, for parsing commands and for listings. A new fault needs a row here, or
// FaultName reports it as "none".
const CFaultName kFaultNames[] = {
    {EFault::None, "none"},           {EFault::Silence, "silence"},        {EFault::DwStatus, "status"},
    {EFault::NoStatus, "nostatus"},   {EFault::ReturnCode, "return"},      {EFault::EmptyPayload, "empty"},
    {EFault::NoPayload, "nopayload"}, {EFault::HttpStatus, "http"},        {EFault::NotHttp, "nothttp"},
    {EFault::CutMidRecord, "cut"},    {EFault::CloseNoNotify, "nonotify"}, {EFault::NoContentLength, "nolength"},
    {EFault::LongerBody, "longbody"}, {EFault::CloseLater, "closelater"},
};

// Tells whether the answer under this fault contains the host's reply. Serve uses it to decide if
// a transaction that has not reached the host must still be processed; a fault added later counts
// as carrying none until it is listed.
bool CarriesReply(EFault fault) {
  switch (fault) {
    case EFault::None:
    case EFault::CutMidRecord:
    case EFault::CloseNoNotify:
    case EFault::NoContentLength:
    case EFault::LongerBody:
    case EFault::CloseLater:
      return true;
    default:
      return false;
  }
}

}  // namespace

const char* FaultName(EFault fault) {
  for (const CFaultName& entry : kFaultNames)
    if (entry.fault == fault) return entry.name;
  return "none";
}

bool ParseFaultName(const std::string& name, EFault* fault) {
  for (const CFaultName& entry : kFaultNames) {
    if (name == entry.name) {
      *fault = entry.fault;
      return true;
    }
  }
  return false;
}

// One virtual host: its listener, certificate and ping time.
struct CDatawireSim::CVirtualHost {
  int index = 0;
  // Zero until the listener is first opened, then kept, so a host that refused for a while comes
  // back where clients expect it.
  uint16_t port = 0;
  std::mutex identityLock;
  tlspeer::CServerIdentity identity;  // guarded by identityLock
  CSocketHandle listener;
  // Separate from m_stop, so one host can stop accepting while connections already open go on.
  CEvent stopAccept{true};
  CThread acceptThread;
  // Held through the whole change, so SetRefusing and Stop cannot both handle the accept thread at
  // once.
  std::mutex stateLock;  // refusing on and off
  bool refusing = false;
  // Atomic because SetPingTime may write it while a connection's thread builds a ping reply.
  std::atomic<int> pingTimeMs{10};
  std::atomic<int> accepted{0};
};

// The server end of one accepted connection: the socket and the TLS engine over it.
class CDatawireSim::CConnection {
public:
  // Timeout has a second meaning: when Wait runs with dataEnds, it also reports that bytes came.
  enum class EWait { Event, Timeout, Closed };

  CConnection(SOCKET socket, const tlspeer::CServerIdentity& identity) : m_socket(socket), m_engine(identity) {}

  bool SendRaw(const std::string& bytes) { return SendAll(m_socket.Get(), bytes); }

  bool Handshake(CEvent* stop) {
    uint32_t start = GetTickCount();
    while (!m_engine.HandshakeDone()) {
      int left = kHandshakeMs - static_cast<int>(TickElapsed(start, GetTickCount()));
      if (left <= 0 || WaitReadableOrEvent(m_socket.Get(), stop, left) != WAIT_SOCKET_READABLE) return false;
      std::string in = Receive();
      if (in.empty()) return false;
      CountRecords(in);
      bool ok = m_engine.Feed(in);
      // The engine's output is sent even when Feed failed, so that an alert it may have produced
      // still reaches the client.
      if (!SendRaw(m_engine.TakeOutput()) || !ok) return false;
    }
    m_plain += m_engine.TakePlaintext();  // data that came with the client's last handshake flight
    return true;
  }

  // Reads until a whole request came; false when the client closed or the time ran out first.
  bool ReadRequest(CEvent* stop, std::string* request, int* records) {
    uint32_t start = GetTickCount();
    for (;;) {
      // Looked at before any wait, because the request may have arrived together with the end of
      // the handshake.
      size_t length = CompleteRequestLength(m_plain);
      if (length > 0) {
        *request = m_plain.substr(0, length);
        m_plain.erase(0, length);
        *records = m_records;
        return true;
      }
      // Wait returns Timeout for new bytes and for an expired time alike; going round again and
      // working out the rest tells them apart.
      int left = kRequestMs - static_cast<int>(TickElapsed(start, GetTickCount()));
      if (left <= 0 || m_plain.size() > kLargestRequest || Wait(stop, left) != EWait::Timeout) {
        // The last bytes may have come in the same read as the close: a whole request is still
        // one the host would have been given.
        length = CompleteRequestLength(m_plain);
        if (length > 0) {
          *request = m_plain.substr(0, length);
          m_plain.erase(0, length);
          *records = m_records;
          return true;
        }
        *request = m_plain;
        // Hands over what did come, so that Serve can record an incomplete request.
        return false;
      }
    }
  }

  // Waits for the event or the time while taking in what the client sends; Closed when it closed
  // (TCP or close_notify) or broke the TLS stream. Stops at the first bytes when dataEnds is set.
  EWait Wait(CEvent* event, int timeoutMs, bool dataEnds = true) {
    uint32_t start = GetTickCount();
    for (;;) {
      // A negative time waits without limit; otherwise each round gets the rest of the total.
      int left = timeoutMs < 0 ? -1 : timeoutMs - static_cast<int>(TickElapsed(start, GetTickCount()));
      if (timeoutMs >= 0 && left <= 0) return EWait::Timeout;
      int result = WaitReadableOrEvent(m_socket.Get(), event, left);
      if (result == WAIT_SOCKET_EVENT) return EWait::Event;
      if (result == 0) return EWait::Timeout;
      if (result != WAIT_SOCKET_READABLE) return EWait::Closed;
      std::string in = Receive();
      if (in.empty()) return EWait::Closed;
      CountRecords(in);
      bool ok = m_engine.Feed(in);
      SendRaw(m_engine.TakeOutput());
      bool closed = false;
      m_plain += m_engine.TakePlaintext(&closed);
      if (!ok || closed) {
        // True for a close_notify, false for a broken stream, so Linger knows whether there is a
        // notify to answer.
        m_clientNotified = closed;
        return EWait::Closed;
      }
      // Even a record that yields no plaintext ends the wait here, so the caller has to check for
      // itself whether its data is complete.
      if (dataEnds) return EWait::Timeout;
    }
  }

  // After an answer: waits for the client to close and answers its close_notify.
  void Linger(CEvent* stop) {
    // With dataEnds off, further bytes from the client do not end the wait; its close, the stop
    // event or the time limit does.
    if (Wait(stop, kLingerMs, false) == EWait::Closed && m_clientNotified) SendRaw(m_engine.CloseNotify());
  }

  tlspeer::CTlsServerEngine& Engine() { return m_engine; }
  void Close() { m_socket.Reset(); }

private:
  // An empty result means closed or failed, as a successful read has at least one byte.
  std::string Receive() {
    char buffer[65536];
    int n = RecvBytes(m_socket.Get(), buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  // Counts the application-data records among the bytes (headers may straddle two reads).
  void CountRecords(const std::string& in) {
    m_raw += in;
    while (m_raw.size() >= 5) {
      // A TLS record starts with a type byte, two version bytes and a big-endian length. The
      // header 17 03 03 01 00 announces 256 bytes, so the record is whole at 261.
      size_t length = (static_cast<unsigned char>(m_raw[3]) << 8) | static_cast<unsigned char>(m_raw[4]);
      if (m_raw.size() < 5 + length) break;
      if (m_raw[0] == 0x17) ++m_records;
      m_raw.erase(0, 5 + length);
    }
  }

  CSocketHandle m_socket;
  tlspeer::CTlsServerEngine m_engine;
  std::string m_plain;
  std::string m_raw;
  int m_records = 0;
  bool m_clientNotified = false;
};

CDatawireSim::CDatawireSim() : m_ownHost(std::make_unique<hostemu::CHostEmulator>()), m_host(m_ownHost.get()) {
  m_release = std::make_shared<CEvent>(true);
}

// The emulator is borrowed here, not owned, so it must outlive the simulator.
CDatawireSim::CDatawireSim(hostemu::CHostEmulator& host) : m_host(&host) { m_release = std::make_shared<CEvent>(true); }

CDatawireSim::~CDatawireSim() { Stop(); }

bool CDatawireSim::Start(int hosts, std::string* error) {
  // All listeners are open before the first accept thread starts, because a discovery reply on any
  // host reads the ports of every host.
  for (int i = 0; i < hosts; ++i) {
    auto host = std::make_unique<CVirtualHost>();
    host->index = i;
    host->identity = MakeIdentity(ECertificate::Good);
    if (!OpenListener(*host)) {
      if (error) *error = "cannot listen on 127.0.0.1 (error " + std::to_string(WSAGetLastError()) + ")";
      return false;
    }
    m_hosts.push_back(std::move(host));
  }
  for (auto& host : m_hosts) {
    // The hosts are held by unique_ptr, so this address stays the same for the thread's life.
    CVirtualHost* raw = host.get();
    if (!raw->acceptThread.Start([this, raw] { AcceptLoop(*raw); })) {
      if (error) *error = "cannot start a thread";
      return false;
    }
  }
  return true;
}

bool CDatawireSim::OpenListener(CVirtualHost& host) {
  // Moved into the host after every step has worked, so a failure does not leave it with a
  // half-opened listener.
  CSocketHandle listener(CreateTcpSocket());
  if (!listener.IsValid() || SetReuseAddress(listener.Get()) != 0 || BindIpv4(listener.Get(), host.port, false) != 0 ||
      ListenSocket(listener.Get(), 1024) != 0)
    return false;
  if (host.port == 0) host.port = static_cast<uint16_t>(GetLocalPort(listener.Get()));  // reopened: same port
  host.listener = std::move(listener);
  return true;
}

// m_stopping is set first, so that woken threads record "stopped" and SetRefusing opens nothing
// new. Release is needed besides m_stop because held replies wait on the release event. The
// connections are joined last, when no accept thread is left to add one.
void CDatawireSim::Stop() {
  m_stopping = true;
  m_stop.Set();
  Release();
  for (auto& host : m_hosts) {
    std::lock_guard<std::mutex> lock(host->stateLock);
    host->stopAccept.Set();
    host->acceptThread.Join();
    host->listener.Reset();
  }
  m_connections.JoinAll();
}

void CDatawireSim::AcceptLoop(CVirtualHost& host) {
  for (;;) {
    if (WaitReadableOrEvent(host.listener.Get(), &host.stopAccept, -1) != WAIT_SOCKET_READABLE) return;
    SOCKET socket = AcceptSocket(host.listener.Get(), nullptr);
    if (socket == INVALID_SOCKET) continue;
    // Counted before the handshake, so a client that rejects the certificate is included.
    ++host.accepted;
    CVirtualHost* raw = &host;
    if (!m_connections.Spawn([this, raw, socket] { Serve(*raw, socket); })) CloseSocket(socket);
  }
}

tlspeer::CServerIdentity CDatawireSim::MakeIdentity(ECertificate certificate) {
  tlspeer::CLeafOptions options;
  options.dnsNames = {"localhost"};
  options.ipAddresses = {"127.0.0.1"};
  const tlspeer::CTestPki* pki = &m_pki;
  if (certificate == ECertificate::WrongName) {
    options.dnsNames = {"other.example"};
    options.ipAddresses.clear();
  } else if (certificate == ECertificate::Expired) {
    // Valid from two days ago until one day ago, a day being 86400 seconds.
    options.notBeforeSeconds = -2L * 86400;
    options.notAfterSeconds = -86400;
  } else if (certificate == ECertificate::Untrusted) {
    // Made on first use and then kept; SetCertificate's m_pkiLock guards this step once the hosts
    // are running.
    if (!m_otherPki) m_otherPki = std::make_unique<tlspeer::CTestPki>("Untrusted Test Root");
    pki = m_otherPki.get();
  }
  tlspeer::CServerIdentity identity;
  identity.leaf = pki->IssueLeaf(options);
  identity.sentChain = {pki->Intermediate()};
  // The foreign root goes along, so a client sees a whole chain that ends in a root it does not trust.
  if (certificate == ECertificate::Untrusted) identity.sentChain.push_back(pki->Root());
  // Sessions resume across the host's connections while it keeps this certificate; a new
  // certificate comes with new keys, so sessions made before it are not resumed.
  identity.ticketKeys = tlspeer::NewTicketKeys();
  return identity;
}

bool CDatawireSim::SetCertificate(int index, ECertificate certificate) {
  if (index < 0 || index >= HostCount()) return false;
  tlspeer::CServerIdentity identity;
  {
    // The two locks are taken one after the other, so issuing a certificate does not hold up
    // connections that copy the current one.
    std::lock_guard<std::mutex> lock(m_pkiLock);
    identity = MakeIdentity(certificate);
  }
  CVirtualHost& host = *m_hosts[static_cast<size_t>(index)];
  std::lock_guard<std::mutex> lock(host.identityLock);
  host.identity = identity;
  return true;
}

bool ParseCertificateName(const std::string& name, ECertificate* certificate) {
  if (name == "good")
    *certificate = ECertificate::Good;
  else if (name == "untrusted")
    *certificate = ECertificate::Untrusted;
  else if (name == "wrongname")
    *certificate = ECertificate::WrongName;
  else if (name == "expired")
    *certificate = ECertificate::Expired;
  else
    return false;
  return true;
}

void CDatawireSim::Serve(CVirtualHost& host, SOCKET socket) {
  tlspeer::CServerIdentity identity;
  {
    std::lock_guard<std::mutex> lock(host.identityLock);
    // Works on a copy, so a certificate change affects later connections and not this one.
    identity = host.identity;
  }
  CConnection connection(socket, identity);
  if (!connection.Handshake(&m_stop)) return;
  std::string raw;
  int records = 0;
  if (!connection.ReadRequest(&m_stop, &raw, &records)) {
    // A client that left without sending a byte of its request is not recorded.
    if (!raw.empty()) {
      CRecordedRequest partial;
      partial.host = host.index;
      partial.request.raw = raw;
      partial.request.problems.push_back("the request ended before it was complete");
      partial.outcome = "incomplete request";
      Record(std::move(partial));
    }
    return;
  }
  // The answer time counts from the whole request, so it includes host processing, holds and
  // delays.
  auto received = std::chrono::steady_clock::now();
  std::string serviceId;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    serviceId = m_serviceId;
  }
  CRecordedRequest record;
  record.host = host.index;
  record.request = ReadVxnRequest(raw, serviceId);
  record.serverName = connection.Engine().ServerName();
  record.tlsRecords = records;
  // Noted as a problem, but the request is answered all the same.
  if (records != 1)
    record.request.problems.push_back("the request came in " + std::to_string(records) + " TLS records, not one");
  EKind kind = record.request.kind;
  CFault fault;
  // A request of unknown kind gets a 404 and uses up no queued fault.
  if (kind == EKind::Unknown) {
    fault.type = EFault::HttpStatus;
    fault.code = 404;
  } else {
    fault = TakeFault(kind, host.index);
  }
  record.fault = fault;
  bool processed = false;
  // The host handles the transaction before any wait or faulty answer. With a "return" fault it
  // has therefore processed the transaction although the client is told of an error; "nohost"
  // prevents that.
  if (kind == EKind::Transaction && fault.reachHost) {
    record.hostReply = m_host->Process(record.request.hostMessage);
    processed = true;
  }
  // Copies are kept because the record is moved away next, and ClearRecord may remove it at any
  // time.
  CVxnRequest request = record.request;
  std::string hostReply = record.hostReply;
  // Recorded before the wait, so a test can see a request whose answer is still held.
  size_t id = Record(std::move(record));

  if (!WaitToAnswer(connection, fault, id)) return;
  // A "nohost" transaction whose answer carries a reply reaches the host here, after the wait. If
  // the client leaves during the wait, the host does not see it.
  if (kind == EKind::Transaction && !processed && CarriesReply(fault.type)) {
    hostReply = m_host->Process(request.hostMessage);
    SetHostReply(id, hostReply);
  }
  SendAnswer(connection, fault, BuildReply(kind, request, fault, hostReply, host.index), id, received);
}

// False means that no answer is to be sent, and the outcome is then already recorded.
bool CDatawireSim::WaitToAnswer(CConnection& connection, const CFault& fault, size_t id) {
  if (fault.type == EFault::Silence) {
    SetOutcome(id, "silent");
    connection.Wait(&m_stop, -1, false);
    SetOutcome(id, m_stopping ? "silent, stopped" : "silent, client closed");
    return false;
  }
  if (fault.hold) {
    std::shared_ptr<CEvent> release;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // Event and count are taken under one lock, so a Release either covers this reply in both or
      // in neither.
      release = m_release;
      ++m_held;
      if (CRecordedRequest* record = FindLocked(id)) record->outcome = "held";
    }
    m_changed.notify_all();
    CConnection::EWait wait = connection.Wait(release.get(), -1, false);
    {
      // A reply that Release let go was already taken off the count.
      std::lock_guard<std::mutex> lock(m_lock);
      if (release == m_release) --m_held;
    }
    m_changed.notify_all();
    // Stop also releases held replies, so the event alone does not mean that an answer should go
    // out.
    if (m_stopping || wait != CConnection::EWait::Event) {
      SetOutcome(id, m_stopping ? "held, stopped" : "held, client closed");
      return false;
    }
  }
  // The delay begins after the hold ends, so a fault with both waits for the release and then the
  // full delay.
  if (fault.delayMs > 0 && connection.Wait(&m_stop, fault.delayMs, false) != CConnection::EWait::Timeout) {
    SetOutcome(id, m_stopping ? "delayed, stopped" : "delayed, client closed");
    return false;
  }
  return true;
}

void CDatawireSim::SendAnswer(CConnection& connection, const CFault& fault, const std::string& reply, size_t id,
                              std::chrono::steady_clock::time_point received) {
  std::string sealed = connection.Engine().Seal(reply);
  {
    // Stamped before the bytes go out, so a client that has the answer finds its time recorded.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - received);
    std::lock_guard<std::mutex> lock(m_lock);
    if (CRecordedRequest* record = FindLocked(id)) record->answerMicros = micros.count();
  }
  auto sent = [&](const char* outcome) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (CRecordedRequest* record = FindLocked(id)) record->outcome = outcome;
  };
  switch (fault.type) {
    case EFault::CutMidRecord:
      // Sends half of the sealed bytes, 200 of 400, or the first 6 of a very short text. Six bytes
      // are one more than a record header, so the client knows a length that is then not met.
      connection.SendRaw(sealed.substr(0, sealed.size() > 12 ? sealed.size() / 2 : 6));
      connection.Close();
      sent("cut inside the record");
      return;
    case EFault::CloseNoNotify:
      connection.SendRaw(sealed);
      connection.Close();
      sent("answered, closed without close_notify");
      return;
    case EFault::NoContentLength:
      // Reply and close_notify go out in one send, so the client can find both in the same read.
      connection.SendRaw(sealed + connection.Engine().CloseNotify());
      connection.Close();
      sent("answered without Content-Length, closed at once");
      return;
    case EFault::CloseLater:
      connection.SendRaw(sealed);
      sent("answered without Content-Length");
      // A negative delay means none was given, and 100 ms is used. The notify is sent if the
      // client is still there when the time is up.
      if (connection.Wait(&m_stop, fault.closeDelayMs < 0 ? 100 : fault.closeDelayMs, false) ==
          CConnection::EWait::Timeout) {
        connection.SendRaw(connection.Engine().CloseNotify());
        SetOutcome(id, "answered without Content-Length, closed later");
      }
      connection.Close();
      return;
    default:
      connection.SendRaw(sealed);
      sent("answered");
      // Without a delay the client is left to close first. With "close=0" Wait returns Timeout at
      // once, so the close_notify follows the answer directly.
      if (fault.closeDelayMs < 0) {
        connection.Linger(&m_stop);
      } else if (connection.Wait(&m_stop, fault.closeDelayMs, false) == CConnection::EWait::Timeout) {
        connection.SendRaw(connection.Engine().CloseNotify());
        SetOutcome(id, "answered, closed later");
      }
      return;
  }
}

std::string CDatawireSim::BuildReply(EKind kind, const CVxnRequest& request, const CFault& fault,
                                     const std::string& hostReply, int host) {
  std::string status = "OK";
  std::string returnCode = "000";
  if (fault.type == EFault::DwStatus) status = fault.text;
  if (fault.type == EFault::NoStatus) status.clear();
  if (fault.type == EFault::ReturnCode) returnCode = std::to_string(fault.code);
  // These three faults report an error in the reply document, which then carries neither payload
  // nor URLs.
  bool failed = fault.type == EFault::DwStatus || fault.type == EFault::NoStatus || fault.type == EFault::ReturnCode;
  std::string body;
  if (kind == EKind::Transaction) {
    std::string payload = fault.type == EFault::EmptyPayload ? std::string() : Escape(hostReply);
    // NoPayload passes a null pointer, while EmptyPayload passes an empty string, which keeps the
    // two cases distinct.
    bool withPayload = !failed && fault.type != EFault::NoPayload;
    body = TransactionReplyDocument(request, status, returnCode, withPayload ? &payload : nullptr);
  } else if (kind == EKind::Discovery) {
    std::vector<std::string> urls;
    if (!failed && fault.type != EFault::EmptyPayload && fault.type != EFault::NoPayload) {
      bool custom;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        custom = m_customUrls;
        urls = m_urls;
      }
      // Has to run after the lock is released: DiscoveryUrl takes m_lock itself, and a std::mutex
      // cannot be locked twice by one thread.
      if (!custom)
        for (int i = 0; i < HostCount(); ++i) urls.push_back(DiscoveryUrl(i));
    }
    body = DiscoveryReplyDocument(request, status, returnCode, urls);
  } else if (kind == EKind::Ping) {
    int time = fault.type == EFault::EmptyPayload ? 0 : m_hosts[static_cast<size_t>(host)]->pingTimeMs.load();
    body = PingReplyDocument(request, status, returnCode, time);
  }
  // Replaces whatever body was built above, including the empty one of an unknown kind.
  if (fault.type == EFault::HttpStatus) {
    body = "<html><body>Error " + std::to_string(fault.code) + "</body></html>\r\n";
    return HttpResponse(fault.code, body, static_cast<long>(body.size()));
  }
  if (fault.type == EFault::NotHttp)
    return "ICY 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  long length = static_cast<long>(body.size());
  if (fault.type == EFault::NoContentLength || fault.type == EFault::CloseLater) length = -1;
  // Announces 10 bytes fewer than are sent: a body of 250 is given as 240, and one of 10 or less
  // as 0.
  if (fault.type == EFault::LongerBody) length = length > 10 ? length - 10 : 0;
  return HttpResponse(200, body, length);
}

// A queued fault goes before a standing one, and within each group one for this host before one
// for any host. With "silence" queued for any host and a standing delay on host 0, the first
// request there is met with silence and the next is delayed.
CFault CDatawireSim::TakeFault(EKind kind, int host) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (int wanted : {host, kAnyHost}) {
    for (auto it = m_queued.begin(); it != m_queued.end(); ++it) {
      if (it->kind == kind && it->host == wanted) {
        CFault fault = it->fault;
        m_queued.erase(it);
        return fault;
      }
    }
  }
  for (int wanted : {host, kAnyHost})
    for (const CFaultEntry& entry : m_standing)
      if (entry.kind == kind && entry.host == wanted) return entry.fault;
  return CFault{};
}

// Keeps one entry per kind and host. A "none" fault set for one host thus shields it from a
// standing fault for any host.
void CDatawireSim::SetFault(EKind kind, const CFault& fault, int host) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (CFaultEntry& entry : m_standing) {
    if (entry.kind == kind && entry.host == host) {
      entry.fault = fault;
      return;
    }
  }
  m_standing.push_back(CFaultEntry{kind, host, fault});
}

void CDatawireSim::QueueFault(EKind kind, const CFault& fault, int host) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_queued.push_back(CFaultEntry{kind, host, fault});
}

// Requests being served have their own copy of the fault, so holds and delays in progress go on.
void CDatawireSim::ClearFaults() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_queued.clear();
  m_standing.clear();
}

void CDatawireSim::Release() {
  std::shared_ptr<CEvent> release;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    release = m_release;
    // A fresh event makes later requests wait again, while the waiting threads keep the old one
    // alive through their shared pointers.
    m_release = std::make_shared<CEvent>(true);
    // Set to zero here and not by the woken threads, so the count is right as soon as Release
    // returns.
    m_held = 0;
  }
  release->Set();
  m_changed.notify_all();
}

size_t CDatawireSim::HeldCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_held;
}

bool CDatawireSim::WaitForHeld(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_held >= count; });
}

bool CDatawireSim::SetRefusing(int index, bool refusing) {
  if (index < 0 || index >= HostCount()) return false;
  CVirtualHost& host = *m_hosts[static_cast<size_t>(index)];
  std::lock_guard<std::mutex> lock(host.stateLock);
  // Asking for the state the host is already in succeeds without touching its thread.
  if (refusing == host.refusing || m_stopping) return true;
  if (refusing) {
    // The loop has to end before the listener it waits on is closed, and the event is reset so
    // that the next accept thread does not stop at once.
    host.stopAccept.Set();
    host.acceptThread.Join();
    host.listener.Reset();
    host.stopAccept.Reset();
    host.refusing = true;
    return true;
  }
  // On failure the host still counts as refusing, so the call can be repeated.
  if (!OpenListener(host)) return false;
  host.refusing = false;
  CVirtualHost* raw = &host;
  return host.acceptThread.Start([this, raw] { AcceptLoop(*raw); });
}

void CDatawireSim::SetPingTime(int host, int transactionTimeMs) {
  if (host >= 0 && host < HostCount()) m_hosts[static_cast<size_t>(host)]->pingTimeMs = transactionTimeMs;
}

void CDatawireSim::SetDiscoveryUrls(const std::vector<std::string>& urls) {
  std::lock_guard<std::mutex> lock(m_lock);
  // A flag of its own is needed because an empty custom list is a valid setting: a discovery reply
  // without URLs.
  m_customUrls = true;
  m_urls = urls;
}

void CDatawireSim::ResetDiscoveryUrls() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_customUrls = false;
  m_urls.clear();
}

void CDatawireSim::SetServiceId(const std::string& serviceId) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_serviceId = serviceId;
}

uint16_t CDatawireSim::Port(int host) const {
  return host >= 0 && host < HostCount() ? m_hosts[static_cast<size_t>(host)]->port : 0;
}

std::string CDatawireSim::HostName(int host) const { return "127.0.0.1:" + std::to_string(Port(host)); }

std::string CDatawireSim::DiscoveryUrl(int host) const {
  std::string serviceId;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    serviceId = m_serviceId;
  }
  return "https://" + HostName(host) + "/sd/" + serviceId;
}

std::string CDatawireSim::CaPem() const { return tlspeer::CTestPki::ChainPem({&m_pki.Intermediate(), &m_pki.Root()}); }

bool CDatawireSim::WriteCaFile(const std::string& path, std::string* error) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << CaPem();
  // Closing flushes the stream, so a failed write, as on a full disk, shows up in the test that
  // follows.
  out.close();
  if (!out) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

size_t CDatawireSim::Record(CRecordedRequest record) {
  size_t id;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Ids run on across ClearRecord: with four records cleared from a base of 0, the base becomes
    // 4 and the next request gets id 4.
    id = m_recordBase + m_record.size();
    m_record.push_back(std::move(record));
  }
  m_changed.notify_all();
  return id;
}

// A connection that finishes after ClearRecord gets nullptr instead of another request's record.
// The caller must hold m_lock for as long as it uses the pointer, since a new record may move the
// vector's contents.
CRecordedRequest* CDatawireSim::FindLocked(size_t id) {
  return id >= m_recordBase && id - m_recordBase < m_record.size() ? &m_record[id - m_recordBase] : nullptr;
}

void CDatawireSim::SetOutcome(size_t id, const std::string& outcome) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (CRecordedRequest* record = FindLocked(id)) record->outcome = outcome;
  m_changed.notify_all();
}

void CDatawireSim::SetHostReply(size_t id, const std::string& hostReply) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (CRecordedRequest* record = FindLocked(id)) record->hostReply = hostReply;
}

std::vector<CRecordedRequest> CDatawireSim::Requests() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_record;
}

size_t CDatawireSim::RequestCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_record.size();
}

size_t CDatawireSim::RequestCount(EKind kind) const {
  std::lock_guard<std::mutex> lock(m_lock);
  size_t count = 0;
  for (const CRecordedRequest& record : m_record)
    if (record.request.kind == kind) ++count;
  return count;
}

// Counts records since the last ClearRecord. They are made before the answer is sent, so reaching
// the count does not mean that the clients have been answered.
bool CDatawireSim::WaitForRequests(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_record.size() >= count; });
}

bool CDatawireSim::WaitForRequests(EKind kind, size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    size_t n = 0;
    for (const CRecordedRequest& record : m_record)
      if (record.request.kind == kind) ++n;
    return n >= count;
  });
}

std::vector<std::string> CDatawireSim::Problems() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<std::string> problems;
  for (size_t i = 0; i < m_record.size(); ++i) {
    for (const std::string& text : m_record[i].request.problems) {
      // Numbered from 1, which matches the lines of the control channel's "requests" listing.
      problems.push_back("request " + std::to_string(i + 1) + " (" + KindName(m_record[i].request.kind) + ", host " +
                         std::to_string(m_record[i].host) + "): " + text);
    }
  }
  return problems;
}

int CDatawireSim::Accepted(int host) const {
  return host >= 0 && host < HostCount() ? m_hosts[static_cast<size_t>(host)]->accepted.load() : 0;
}

void CDatawireSim::ClearRecord() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Must come before the clear, as it needs the old size.
  m_recordBase += m_record.size();
  m_record.clear();
}

}  // namespace dwsim
