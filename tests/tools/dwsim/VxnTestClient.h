// A VXN client for the simulator's tests, written from the message layout: the three requests
// built line by line, and a TLS connection (the platform's client half) that sends one request and
// reads the response until it is complete by its Content-Length, the server closes, or time runs out.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/Socket.h"
#include "platform/Tick.h"
#include "platform/TlsCertificate.h"
#include "tests/platform/TlsTestClient.h"
#include "tools/dwsim/VxnText.h"

namespace vxntest {

using namespace platform;

inline std::string Header(const std::string& requestLine, const std::string& host) {
  return requestLine + "\r\nUser-Agent: Windows NT/2000/XP Microsoft SSL 3.0\r\nHost: " + host +
         "\r\nAccept: */*\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\n";
}

inline std::string Document(const std::string& clientRef, const std::string& auth, const char* block,
                            const std::string* payload) {
  std::string doc =
      "<?xml version=\"1.0\" "
      "encoding=\"UTF-8\"?>\r\n<Request>\r\n\t<ReqClientID>\r\n\t\t<DID>00012345678901234567</DID>\r\n"
      "\t\t<App>CORVANEBRMTLPXML</App>\r\n\t\t<Auth>" +
      auth + "</Auth>\r\n\t\t<ClientRef>" + clientRef + "</ClientRef>\r\n\t</ReqClientID>\r\n\t<" + block +
      ">\r\n\t\t<ServiceID>104</ServiceID>\r\n";
  if (payload) doc += "\t\t<Payload>" + *payload + "</Payload>\r\n";
  return doc + "\t</" + block + ">\r\n</Request>\r\n";
}

inline std::string Post(const std::string& host, const std::string& document) {
  return Header("POST /x/104 HTTP/1.1", host) + "Content-Length: " + std::to_string(document.size()) + "\r\n\r\n" +
         document;
}

inline std::string TransactionRequest(const std::string& host, const std::string& hostMessage,
                                      const std::string& clientRef = "0000123V410000") {
  std::string payload = dwsim::Escape(hostMessage);
  size_t fs = hostMessage.find('\x1c');
  std::string merchant = hostMessage.substr(3, fs - 3);
  return Post(host, Document(clientRef, merchant + "|", "Transaction", &payload));
}

inline std::string PingRequest(const std::string& host) {
  return Post(host, Document("1000000V410000", "99022879997|", "Ping", nullptr));
}

inline std::string DiscoveryRequest(const std::string& host) { return Header("GET /sd/104 HTTP/1.1", host) + "\r\n"; }

inline std::string SaleMessage(const std::string& time = "101500", const std::string& amount = "1500") {
  const char fs = '\x1c';
  return std::string("SV.99022879997") + fs + "400200" + fs + "12" + time + fs + "1312192026" + fs +
         "706006491234567890" + fs + "429902287999700001" + fs + "44" + fs + "62        " + fs + "04" + amount + fs +
         "C0840";
}

// The text between open and the next close; "(none)" when either is missing.
inline std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t start = text.find(open);
  if (start == std::string::npos) return "(none)";
  start += open.size();
  size_t end = text.find(close, start);
  return end == std::string::npos ? "(none)" : text.substr(start, end - start);
}

// The value of a field in a decoded host reply; "(none)" when absent.
inline std::string ReplyField(const std::string& reply, const std::string& code) {
  size_t at = reply.find('\x1c' + code);
  if (at == std::string::npos) return "(none)";
  size_t end = reply.find('\x1c', at + 1);
  return reply.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

struct CResponse {
  std::string plain;
  bool closeNotify = false;  // the server sent close_notify
  bool tcpClosed = false;    // the TCP connection ended
  bool broken = false;       // a record failed to decrypt, or bytes of a record were left at the close
  bool complete = false;     // complete by its Content-Length
  int readsAfterData = 0;    // receive calls after the first that brought response bytes
  std::string Body() const {
    size_t end = plain.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : plain.substr(end + 4);
  }
  // The host reply of a transaction response (the Payload decoded).
  std::string HostReply() const {
    std::string reply;
    dwsim::Unescape(Between(Body(), "<Payload>", "</Payload>"), &reply);
    return reply;
  }
  bool HasHeader(const std::string& name) const { return plain.find("\r\n" + name + ":") != std::string::npos; }
};

// A response is complete once its Content-Length worth of body came (never without the header).
inline bool CompleteByLength(const std::string& plain) {
  size_t end = plain.find("\r\n\r\n");
  size_t header = plain.find("\r\nContent-Length: ");
  if (end == std::string::npos || header == std::string::npos || header > end) return false;
  size_t length = static_cast<size_t>(std::atol(plain.c_str() + header + 18));
  return plain.size() - (end + 4) >= length;
}

class CVxnTestClient {
public:
  explicit CVxnTestClient(const std::string& caFile) : m_caFile(caFile), m_client(m_caFile.c_str()) {}

  // TCP connect to 127.0.0.1:port; false when refused.
  bool ConnectTcp(uint16_t port) {
    m_socket.Reset(CreateTcpSocket());
    in_addr loopback{};
    ParseIpv4("127.0.0.1", &loopback);
    return ConnectSocket(m_socket.Get(), MakeIpv4Address(loopback, port)) == 0;
  }

  bool Connect(uint16_t port, const char* target = "127.0.0.1") {
    if (!ConnectTcp(port)) return false;
    std::string token;
    if (m_client.Start(target, &token) != SEC_I_CONTINUE_NEEDED || !SendAll(token)) return false;
    std::string input;
    for (int round = 0; round < 20; ++round) {
      std::string more = ReceiveSome(10000);
      if (more.empty()) return false;
      input += more;
      uint32_t extra = 0;
      SECURITY_STATUS status = m_client.Step(input, &token, &extra);
      if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
      if (!token.empty() && !SendAll(token)) return false;
      if (status == SEC_E_OK) {
        m_pending = extra ? input.substr(input.size() - extra) : std::string();
        return true;
      }
      if (status != SEC_I_CONTINUE_NEEDED) return false;
      input = extra ? input.substr(input.size() - extra) : std::string();
    }
    return false;
  }

  // The SSL policy's verdict on the server's certificate for the name (0: accepted).
  int32_t VerifyServer(const char* name) {
    PCCERT_CONTEXT certificate = nullptr;
    EXPECT_EQ(m_client.table->QueryContextAttributesA(&m_client.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate),
              SEC_E_OK);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(certificate, &chain));
    CERT_CHAIN_POLICY_STATUS status;
    EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, name, AUTHTYPE_SERVER, 0, &status));
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(certificate);
    return status.dwError;
  }

  bool Send(const std::string& plain) {
    std::string record;
    return m_client.Encrypt(plain, &record) == SEC_E_OK && SendAll(record);
  }

  // Reads until complete by Content-Length (unless untilClose), a close, or the time.
  CResponse Receive(int timeoutMs, bool untilClose = false) {
    CResponse response;
    std::string input = m_pending;
    m_pending.clear();
    uint32_t start = GetTickCount();
    bool sawData = false;
    for (;;) {
      while (!input.empty()) {
        std::string data, extra;
        SECURITY_STATUS status = m_client.Decrypt(input, &data, &extra);
        if (status == SEC_E_INCOMPLETE_MESSAGE) break;
        if (status == SEC_I_CONTEXT_EXPIRED) {
          response.closeNotify = true;
          return response;
        }
        if (status != SEC_E_OK) {
          response.broken = true;
          return response;
        }
        response.plain += data;
        input = extra;
      }
      if (!response.plain.empty()) sawData = true;
      response.complete = CompleteByLength(response.plain);
      if (response.complete && !untilClose) return response;
      int left = timeoutMs - static_cast<int>(TickElapsed(start, GetTickCount()));
      if (left <= 0) return response;
      if (WaitReadableOrEvent(m_socket.Get(), nullptr, left) != WAIT_SOCKET_READABLE) return response;
      char buffer[65536];
      int n = RecvBytes(m_socket.Get(), buffer, sizeof(buffer));
      if (n <= 0) {
        response.tcpClosed = true;
        response.broken = !input.empty();
        return response;
      }
      if (sawData) ++response.readsAfterData;
      input.append(buffer, static_cast<size_t>(n));
    }
  }

  void Close() { m_socket.Reset(); }

private:
  bool SendAll(const std::string& bytes) { return platform::SendAll(m_socket.Get(), bytes); }

  std::string ReceiveSome(int timeoutMs) {
    if (WaitReadableOrEvent(m_socket.Get(), nullptr, timeoutMs) != WAIT_SOCKET_READABLE) return {};
    char buffer[65536];
    int n = RecvBytes(m_socket.Get(), buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  std::string m_caFile;
  tlstest::Client m_client;
  CSocketHandle m_socket;
  std::string m_pending;
};

}  // namespace vxntest
