/*
 * Plays the lane's side of the POS protocol over one TCP connection. The calls build on each
 * other: Connect, then ReadGreeting, which stores the server's challenge and makes the session
 * key, then Login and the requests. Received bytes collect in m_pending, from which ReadFrame cuts
 * one frame at a time and decrypts replies with the session key. Failures are returned as false,
 * -1 or an empty string, with a reason in *error where the method takes one.
 */
#include "tools/laneclient/LaneClient.h"

#include <cstdlib>

#include "core/TextHelpers.h"
#include "platform/SocketServerExtra.h"

using namespace platform;

namespace laneclient {

namespace {

// Returns false so that a caller can report and leave in one statement. A null error pointer is
// allowed.
bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// One pass from left to right that never rereads its output: "&amp;lt;" becomes "&lt;" and not
// "<". An ampersand that starts no known entity is copied as it is.
std::string XmlUnescape(const std::string& text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& entity : kEntities) {
        const size_t length = std::char_traits<char>::length(entity.first);
        if (text.compare(i, length, entity.first) == 0) {
          out += entity.second;
          i += length;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

// Finds the first element whose opening tag has no attributes. A missing element and an empty one
// both give "".
std::string ElementValue(const std::string& document, const std::string& name) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  size_t start = document.find(open);
  if (start == std::string::npos) return std::string();
  start += open.size();
  size_t end = document.find(close, start);
  if (end == std::string::npos) return std::string();
  return XmlUnescape(document.substr(start, end - start));
}

bool ParseCmdResponse(const std::string& document, CCmdResult* result) {
  size_t start = document.find("<CmdResponse>");
  size_t end = document.find("</CmdResponse>");
  if (start == std::string::npos || end == std::string::npos || end < start) return false;
  // Narrowing to this element keeps tags of the same name elsewhere in the document from being
  // picked up.
  const std::string element = document.substr(start, end - start);
  const std::string code = ElementValue(element, "QVTXReturnCode");
  // Tested before anything is written, so *result is unchanged whenever false is returned.
  if (code.empty()) return false;
  result->code = std::atoi(code.c_str());
  result->origin = ElementValue(element, "ResponseOrigin");
  result->status = ElementValue(element, "CmdStatus");
  result->text = ElementValue(element, "TextResponse");
  result->userTrace = ElementValue(element, "UserTraceData");
  return true;
}

// Gives "a=1<FS>b=2". The separator test holds even for an empty first pair, since that already
// adds "=".
std::string JoinPairs(const CPairs& pairs) {
  std::string text;
  for (const auto& pair : pairs) {
    if (!text.empty()) text += FS;
    text += pair.first + "=" + pair.second;
  }
  return text;
}

std::string Printable(const std::string& text) {
  // Carriage return maps to an empty name and so disappears from the output; line feed is not
  // listed and stays.
  static const std::pair<char, const char*> kNames[] = {{STX, "<STX>"}, {ETX, "<ETX>"}, {DC1, "<DC1>"}, {DC2, "<DC2>"},
                                                        {FS, "<FS>"},   {RS, "<RS>"},   {US, "<US>"},   {'\r', ""}};
  std::string out;
  for (char c : text) {
    const char* name = nullptr;
    for (const auto& entry : kNames) {
      if (entry.first == c) name = entry.second;
    }
    if (name != nullptr)
      out += name;
    else
      out += c;
  }
  return out;
}

CLaneClient::CLaneClient() = default;

CLaneClient::~CLaneClient() = default;

bool CLaneClient::Connect(const std::string& host, uint16_t port, std::string* error) {
  in_addr address{};
  if (ResolveIpv4(host, &address) != 0) return Fail(error, "cannot resolve " + host);
  m_socket.Reset(CreateTcpSocket());
  if (!m_socket.IsValid()) return Fail(error, "no socket");
  if (ConnectSocket(m_socket.Get(), MakeIpv4Address(address, port)) != 0)
    return Fail(error, "cannot connect to " + host + ":" + std::to_string(port) + " (error " +
                           std::to_string(WSAGetLastError()) + ")");
  // Small frames go out at once instead of waiting to be merged with later data.
  SetNoDelay(m_socket.Get());
  // Bytes left from an earlier connection would otherwise be read as the start of the new
  // greeting.
  m_pending.clear();
  return true;
}

// False covers a time-out, a closed connection and a socket error alike.
bool CLaneClient::ReadMore(int timeoutMs) {
  int fired = 0;
  if (SelectSocket(m_socket.Get(), SELECT_READ, &fired, timeoutMs) != 1) return false;
  char buffer[8192];
  int n = RecvBytes(m_socket.Get(), buffer, sizeof(buffer));
  if (n <= 0) return false;
  m_pending.append(buffer, static_cast<size_t>(n));
  return true;
}

// TCP keeps no frame borders, so one read may bring part of a frame or several. Exactly one frame
// is removed and the rest waits in m_pending for the next call. The time-out applies to each read,
// not to the whole frame.
bool CLaneClient::ReadFrame(CLaneFrame* frame) {
  for (;;) {
    const size_t etx = m_pending.find(ETX);
    if (etx != std::string::npos) {
      m_lastFrame = m_pending.substr(0, etx + 1);
      m_pending.erase(0, etx + 1);
      const size_t fs = m_lastFrame.find(FS);
      const size_t stx = m_lastFrame.find(STX);
      // The kind is the character after the first FS, or 0 when there is none.
      frame->kind = fs != std::string::npos && fs + 1 < m_lastFrame.size() ? m_lastFrame[fs + 1] : 0;
      // The 2 takes off STX and ETX: in H, FS, 2, STX, abc, ETX the size is 8 and STX is at 3, so
      // 8 - 3 - 2 = 3 characters remain.
      frame->body = stx != std::string::npos ? m_lastFrame.substr(stx + 1, m_lastFrame.size() - stx - 2) : "";
      frame->text = frame->body;
      // A reply that fails to decrypt still counts as a frame read; only its text is replaced,
      // while body keeps the received form.
      if (frame->kind == '2' && !lanecrypto::DecryptReply(m_sessionKey, frame->body, &frame->text))
        frame->text = "(reply does not decrypt)";
      return true;
    }
    if (!ReadMore(m_timeoutMs)) return false;
  }
}

bool CLaneClient::ReadGreeting(std::string* error) {
  CLaneFrame frame;
  if (!ReadFrame(&frame)) return Fail(error, "no greeting from the server");
  if (!lanecrypto::ParseGreeting(frame.text, &m_greeting, error)) return false;
  // Each greeting gets a new session key. The wrapped copy travels in every request, and
  // BuildRequest refuses to work until it exists.
  m_sessionKey = lanecrypto::MakeSessionKey();
  if (!lanecrypto::WrapSessionKey(m_greeting.key, m_sessionKey, &m_sessionKeyBlob))
    return Fail(error, "cannot wrap a session key under the server's key");
  return true;
}

// Answers the challenge stored by ReadGreeting, so the greeting must have been read first.
std::string CLaneClient::LoginText(const CLaneSecrets& secrets, const std::string& nonceHex) const {
  const lanecrypto::Bytes key = lanecrypto::DeriveChallengeKey(secrets.passPhrase, secrets.evenAdd, secrets.oddAdd);
  return lanecrypto::BuildLoginText(lanecrypto::AnswerChallenge(key, m_greeting.challenge), nonceHex, secrets.password);
}

// Returns the server's code, or -1 when nothing could be sent or no usable reply came; *nonceOk is
// then left as it was.
int CLaneClient::Login(const CLaneSecrets& secrets, bool* nonceOk, std::string* error) {
  const lanecrypto::Bytes nonce = lanecrypto::MakeSessionKey();
  const std::string nonceHex = lanecrypto::ToHex(nonce);
  if (!SendRaw(LoginText(secrets, nonceHex))) {
    Fail(error, "cannot send the login");
    return -1;
  }
  CLaneFrame frame;
  CCmdResult result;
  if (!ReadFrame(&frame) || !ParseCmdResponse(frame.text, &result)) {
    Fail(error, "no login reply");
    return -1;
  }
  if (nonceOk != nullptr) {
    // The server is checked in turn: it must answer the client's nonce with the key derived from
    // the same secrets.
    const lanecrypto::Bytes key = lanecrypto::DeriveChallengeKey(secrets.passPhrase, secrets.evenAdd, secrets.oddAdd);
    const std::string expected = lanecrypto::AnswerChallenge(key, nonce);
    const size_t rs = result.text.find(RS);
    // The answer lies between RS and the next US. In "OK<RS>ABCD<US>" they are at 2 and 7, so 7 -
    // 2 - 1 = 4 characters are compared.
    const size_t us = result.text.find(US, rs == std::string::npos ? 0 : rs);
    *nonceOk =
        rs != std::string::npos && us != std::string::npos && result.text.substr(rs + 1, us - rs - 1) == expected;
  }
  return result.code;
}

std::string CLaneClient::BuildRequest(const std::string& header, const CPairs& pairs, std::string* error) {
  if (m_sessionKeyBlob.empty()) {
    Fail(error, "no greeting read yet");
    return std::string();
  }
  return lanecrypto::BuildRequestEnvelope(header, m_sessionKeyBlob,
                                          lanecrypto::EncryptPayload(m_sessionKey, JoinPairs(pairs)));
}

bool CLaneClient::SendRequest(const std::string& header, const CPairs& pairs, std::string* error) {
  const std::string envelope = BuildRequest(header, pairs, error);
  // An empty envelope means BuildRequest failed and has already set the reason.
  if (envelope.empty()) return false;
  if (!SendRaw(envelope)) return Fail(error, "cannot send the request");
  return true;
}

// The marker has an empty body and needs no session key, so it can be sent without a greeting.
bool CLaneClient::SendCancel(const std::string& header, std::string* error) {
  if (!SendRaw(header + FS + "A" + STX + ETX)) return Fail(error, "cannot send the cancel marker");
  return true;
}

bool CLaneClient::SendRaw(const std::string& bytes) { return SendAll(m_socket.Get(), bytes); }

// A receive error counts as closed too. Data that arrives meanwhile is kept for ReadFrame, and
// each arrival starts the time-out afresh.
bool CLaneClient::WaitForClose() {
  for (;;) {
    int fired = 0;
    if (SelectSocket(m_socket.Get(), SELECT_READ, &fired, m_timeoutMs) != 1) return false;
    char buffer[8192];
    int n = RecvBytes(m_socket.Get(), buffer, sizeof(buffer));
    if (n <= 0) return true;
    m_pending.append(buffer, static_cast<size_t>(n));
  }
}

// Leaves m_pending alone, so complete frames already received can still be read until the next
// Connect.
void CLaneClient::Close() { m_socket.Reset(); }

}  // namespace laneclient
