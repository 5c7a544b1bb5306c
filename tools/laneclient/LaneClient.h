// CLaneClient: one POS lane talking to the server the way lane integrators do. It connects,
// reads the greeting (the server's public key and a challenge), logs in (the challenge answer
// under the shared challenge key, a nonce, the optional client/server password) and checks the
// server's answer to the nonce, then sends request envelopes built from key=value pairs under a
// session key of its own and reads the server's frames: acknowledgements and error replies in
// clear, transaction replies decrypted with the session key.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/Socket.h"
#include "tools/lanecrypto/LaneCrypto.h"

namespace laneclient {

// The lane's share of the deployment settings: the challenge pass phrase and its two
// per-character constants ([crypto] in tessgate.ini), and the client/server password when the
// merchant requires one.
struct CLaneSecrets {
  std::string passPhrase;
  unsigned evenAdd = 0;
  unsigned oddAdd = 0;
  std::string password;
};

// One frame from the server: its kind ('0' clear, '2' encrypted), the body as sent, and the text
// (the body, decrypted when it was encrypted).
struct CLaneFrame {
  char kind = 0;
  std::string body;
  std::string text;
};

// The CmdResponse of a reply document.
struct CCmdResult {
  int code = -1;
  std::string origin;
  std::string status;
  std::string text;
  std::string userTrace;
};
// Reads the first CmdResponse element of a document; false when there is none.
bool ParseCmdResponse(const std::string& document, CCmdResult* result);
// The value of the first <name>...</name> of a document; "" when absent.
std::string ElementValue(const std::string& document, const std::string& name);

using CPairs = std::vector<std::pair<std::string, std::string>>;
// FS-separated key=value text.
std::string JoinPairs(const CPairs& pairs);

// Control characters written as <FS>, <STX>, ... so a frame can be printed.
std::string Printable(const std::string& text);

class CLaneClient {
public:
  CLaneClient();
  ~CLaneClient();
  CLaneClient(const CLaneClient&) = delete;
  CLaneClient& operator=(const CLaneClient&) = delete;

  // Frames are waited for this long (default 40 s: longer than the host's 35 s).
  void SetTimeoutMs(int milliseconds) { m_timeoutMs = milliseconds; }

  bool Connect(const std::string& host, uint16_t port, std::string* error);
  // Reads and parses the greeting frame; false (the frame kept in LastFrame) when the server
  // refused instead, or the greeting cannot be read.
  bool ReadGreeting(std::string* error);
  // Sends the login text for the greeting's challenge with a fresh nonce and reads the answer.
  // The reply's code (2000 verified, 2002, 2009, 2010, 2020, 2006, 2003), or -1 when no reply
  // came. For 2000 the encrypted nonce is checked: false in *nonceOk when it does not match.
  int Login(const CLaneSecrets& secrets, bool* nonceOk, std::string* error);
  // The login text for the current challenge (for tests that change it before sending).
  std::string LoginText(const CLaneSecrets& secrets, const std::string& nonceHex) const;

  // Sends one encrypted request envelope with the header and the pairs.
  bool SendRequest(const std::string& header, const CPairs& pairs, std::string* error);
  // A cancel marker: header FS 'A' ... ETX.
  bool SendCancel(const std::string& header, std::string* error);
  // The envelope SendRequest would send.
  std::string BuildRequest(const std::string& header, const CPairs& pairs, std::string* error);
  bool SendRaw(const std::string& bytes);

  // The next frame; false when none came in time or the server closed.
  bool ReadFrame(CLaneFrame* frame);
  // Waits for the server to close the connection (skipping what still arrives).
  bool WaitForClose();
  void Close();

  const lanecrypto::CGreeting& Greeting() const { return m_greeting; }
  const std::string& LastFrameText() const { return m_lastFrame; }
  platform::SOCKET Socket() const { return m_socket.Get(); }

private:
  bool ReadMore(int timeoutMs);

  platform::CSocketHandle m_socket;
  int m_timeoutMs = 40000;
  std::string m_pending;
  std::string m_lastFrame;
  lanecrypto::CGreeting m_greeting;
  lanecrypto::Bytes m_sessionKey;
  lanecrypto::Bytes m_sessionKeyBlob;
};

}  // namespace laneclient
