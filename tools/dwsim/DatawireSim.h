// A Datawire VXN service on 127.0.0.1 for tests and the datawire-sim program: several virtual
// hosts in one process, each on its own system-picked port with its own certificate from one test
// CA (127.0.0.1 as IP name, localhost as DNS name). Every host answers service discovery
// (GET /sd/<ServiceID>), ping and transaction (POST /x/<ServiceID>); a transaction's payload goes
// to the ValueLink host emulator and its reply comes back escaped in the Payload element.
//
// Each accepted connection runs on its own thread: TLS handshake, one request read whole and
// checked against the exact form a VXN client sends (the problems are recorded with the request),
// then the answer the scenario asks for: a normal reply, or a fault (silence, a delay, a reply held
// until Release, a Datawire status or return code, an HTTP error, a reply cut inside its TLS record,
// a close without close_notify, no Content-Length, a body longer than announced, a close in a later
// send), and a wait for the client to close.
//
// Thread-safe: the scenario and the record are guarded by one lock; Stop ends every wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "tools/dwsim/ThreadSet.h"
#include "tools/dwsim/VxnText.h"
#include "tools/hostemu/HostEmulator.h"
#include "tools/tlspeer/TestPki.h"
#include "tools/tlspeer/TlsServerEngine.h"

namespace dwsim {

enum class EFault {
  None,             // a normal reply
  Silence,          // no answer at all; the connection stays open until the client closes
  DwStatus,         // Status StatusCode = text
  NoStatus,         // no Status element
  ReturnCode,       // ReturnCode = code
  EmptyPayload,     // <Payload></Payload> (transaction) / no URL (discovery) / TransactionTimeMs 0 (ping)
  NoPayload,        // Payload element left out
  HttpStatus,       // HTTP status = code
  NotHttp,          // a status line that does not begin with "HTTP/"
  CutMidRecord,     // half of the reply's TLS record, then a TCP close
  CloseNoNotify,    // the whole reply, then a TCP close without close_notify
  NoContentLength,  // no Content-Length; close_notify and close in the same send
  LongerBody,       // Content-Length 10 short of the body; the connection stays open
  CloseLater,       // no Content-Length; close_notify and close closeDelayMs after the reply
};

struct CFault {
  EFault type = EFault::None;
  int code = 0;           // HttpStatus, ReturnCode
  std::string text;       // DwStatus
  int delayMs = 0;        // wait before answering (a slow ping, a late reply)
  bool hold = false;      // answer only after Release
  bool reachHost = true;  // a transaction reaches the host emulator (it is applied there)
  // After the reply: close_notify and a close this long after it (CloseLater: 100 when not set;
  // other answering types: -1 waits for the client to close).
  int closeDelayMs = -1;
};

const char* FaultName(EFault fault);
// Parses a fault name as FaultName gives it (e.g. "silence", "status"); false when unknown.
bool ParseFaultName(const std::string& name, EFault* fault);

inline constexpr int kAnyHost = -1;

// The certificate a virtual host presents: one from the test CA naming 127.0.0.1 and localhost
// (Good), one from a CA outside the CA file (Untrusted), one naming only another host
// (WrongName), one whose validity ended yesterday (Expired).
enum class ECertificate { Good, Untrusted, WrongName, Expired };
bool ParseCertificateName(const std::string& name, ECertificate* certificate);

struct CRecordedRequest {
  int host = 0;  // virtual host index
  CVxnRequest request;
  std::string serverName;  // SNI the client sent
  int tlsRecords = 0;      // application data records the request came in
  CFault fault;
  std::string hostReply;  // the emulator's reply (transactions that reached it)
  std::string outcome;    // "answered", "held", "client closed", "silent", "stopped", ...
  // From the whole request read to the answer handed to the socket (host emulator and any delay
  // or hold included); -1 when nothing was answered.
  int64_t answerMicros = -1;
};

class CDatawireSim {
public:
  // The simulator with a host emulator of its own, or one shared with other simulators.
  CDatawireSim();
  explicit CDatawireSim(hostemu::CHostEmulator& host);
  ~CDatawireSim();
  CDatawireSim(const CDatawireSim&) = delete;
  CDatawireSim& operator=(const CDatawireSim&) = delete;

  // Opens `hosts` virtual hosts on 127.0.0.1 (ports picked by the system).
  bool Start(int hosts, std::string* error = nullptr);
  // Ends every connection and wait; joins every thread.
  void Stop();

  int HostCount() const { return static_cast<int>(m_hosts.size()); }
  uint16_t Port(int host) const;
  // "127.0.0.1:port", the host text a client is given.
  std::string HostName(int host) const;
  // "https://127.0.0.1:port/sd/<ServiceID>", as discovery lists a host.
  std::string DiscoveryUrl(int host) const;
  // Root and intermediate PEM, for [tls] ca_file.
  std::string CaPem() const;
  bool WriteCaFile(const std::string& path, std::string* error = nullptr) const;
  hostemu::CHostEmulator& Host() { return *m_host; }
  void SetServiceId(const std::string& serviceId);

  // Scenario. A standing fault holds until cleared; a queued fault serves the next request of
  // its kind. Queued faults of the host come first, then those for any host, then standing ones.
  void SetFault(EKind kind, const CFault& fault, int host = kAnyHost);
  void QueueFault(EKind kind, const CFault& fault, int host = kAnyHost);
  void ClearFaults();
  // Releases every reply held now.
  void Release();
  // Replies held and not yet released.
  size_t HeldCount() const;
  bool WaitForHeld(size_t count, int timeoutMs) const;
  // A refusing host closes its listener (connections are refused) until refusing is switched off.
  bool SetRefusing(int host, bool refusing);
  // The certificate the host presents from its next connection on.
  bool SetCertificate(int host, ECertificate certificate);
  // The TransactionTimeMs a host's ping reply gives (10 by default).
  void SetPingTime(int host, int transactionTimeMs);
  // The URLs discovery lists (any text, bad forms too); by default every host's DiscoveryUrl.
  void SetDiscoveryUrls(const std::vector<std::string>& urls);
  void ResetDiscoveryUrls();

  // Record.
  std::vector<CRecordedRequest> Requests() const;
  size_t RequestCount() const;
  size_t RequestCount(EKind kind) const;
  // Waits until at least `count` requests (of the kind, or of any kind) were read.
  bool WaitForRequests(size_t count, int timeoutMs) const;
  bool WaitForRequests(EKind kind, size_t count, int timeoutMs) const;
  // Every recorded problem as "request N (kind, host H): text".
  std::vector<std::string> Problems() const;
  int Accepted(int host) const;
  void ClearRecord();

private:
  struct CVirtualHost;
  class CConnection;
  tlspeer::CServerIdentity MakeIdentity(ECertificate certificate);  // REQUIRES: m_pkiLock held or not yet started
  bool OpenListener(CVirtualHost& host);
  void AcceptLoop(CVirtualHost& host);
  void Serve(CVirtualHost& host, platform::SOCKET socket);
  // Silence, a hold or a delay before the answer; false when the connection is done without one.
  bool WaitToAnswer(CConnection& connection, const CFault& fault, size_t id);
  void SendAnswer(CConnection& connection, const CFault& fault, const std::string& reply, size_t id,
                  std::chrono::steady_clock::time_point received);
  CFault TakeFault(EKind kind, int host);
  std::string BuildReply(EKind kind, const CVxnRequest& request, const CFault& fault, const std::string& hostReply,
                         int host);
  size_t Record(CRecordedRequest record);
  void SetOutcome(size_t id, const std::string& outcome);
  void SetHostReply(size_t id, const std::string& hostReply);
  CRecordedRequest* FindLocked(size_t id);  // REQUIRES: m_lock held; null once the record was cleared

  std::unique_ptr<hostemu::CHostEmulator> m_ownHost;
  hostemu::CHostEmulator* m_host;
  tlspeer::CTestPki m_pki;
  std::mutex m_pkiLock;
  std::unique_ptr<tlspeer::CTestPki> m_otherPki;  // made for the first untrusted certificate
  std::vector<std::unique_ptr<CVirtualHost>> m_hosts;
  platform::CEvent m_stop{true};
  std::atomic<bool> m_stopping{false};

  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::string m_serviceId = "104";
  struct CFaultEntry {
    EKind kind;
    int host;
    CFault fault;
  };
  std::deque<CFaultEntry> m_queued;
  std::vector<CFaultEntry> m_standing;
  std::shared_ptr<platform::CEvent> m_release;
  size_t m_held = 0;
  bool m_customUrls = false;
  std::vector<std::string> m_urls;
  std::vector<CRecordedRequest> m_record;
  size_t m_recordBase = 0;  // id of m_record[0] (ids stay valid across ClearRecord)
  CThreadSet m_connections;
};

}  // namespace dwsim
