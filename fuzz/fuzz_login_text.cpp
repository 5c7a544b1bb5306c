// Feeds hostile login texts to a lane session's login over a local socket pair: the first byte
// chooses whether the client/server password is required, the rest is what the lane sends
// (sent whole, then the lane's end stops sending, so the login never waits for more). The
// session's challenge is a fixed one (A0 to AF); the seeds answer it. Whatever comes in, the login must
// end, and a login it lets through must hold the right answer between RS and US, the nonce
// it reports between DC1 and DC2 and, when one is required, the password just before the ETX.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/TextHelpers.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzWorkFolder.h"
#include "params/ParamSettings.h"
#include "posserver/PosClientSession.h"
#include "posserver/SessionLinks.h"

namespace {

constexpr uint8_t kChallenge[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
constexpr char kPassword[] = "s3cret";

// Only the parameters are asked for during a login; everything else stays unused.
class CLoginLinks : public CSessionLinks {
public:
  bool requirePassword = false;

  bool GenRandom(uint32_t, uint8_t*) override { return false; }
  std::string GetPublicKeyString() override { return {}; }
  bool EncryptClientChallenge(uint8_t*, uint32_t*, uint32_t) override { return false; }
  std::string GetParamValue(unsigned number) override {
    if (number == PARAM_USE_CLIENT_SERVER_PASSWORD) return requirePassword ? "Y" : "N";
    if (number == PARAM_CLIENT_SERVER_PASSWORD) return kPassword;
    return {};
  }
  std::string BuildCmdResponse(int, const std::string&, const std::string& text, const std::string&) override {
    return text;
  }
  void LoadRequest(CRequest&, const std::string&) override {}
  std::string BuildErrorResponse(CRequest&) override { return {}; }
  bool ReplyEncryptionFailed(const CRequest&) override { return false; }
  int GetQueueCount() override { return 0; }
  void AddToQueue(CRequest&) override {}
  void GetByIds(const std::vector<uint32_t>&, std::list<CRequest>&) override {}
  bool UpdateInQueue(int, const CRequest&) override { return false; }
  bool RemoveFromQueue(int) override { return false; }
  void WatchRecord(int, platform::CEvent*) override {}
  void UnwatchRecords(platform::CEvent*) override {}
  void AddReversal(const CRequest&, const std::string&) override {}
  void DropPendingReversal(CRequest&) override {}
};

std::string Hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// The answer a login may pass with: the challenge's hex digits, where a digit that is not a
// hex digit reads as 0 (so only a 0 of the challenge may stand as another character).
bool AnswersChallenge(const std::string& answer) {
  const std::string expected = Hex(kChallenge, sizeof kChallenge);
  if (answer.size() != expected.size()) return false;
  for (size_t i = 0; i < answer.size(); ++i) {
    const bool hexDigit = (answer[i] >= '0' && answer[i] <= '9') || (answer[i] >= 'A' && answer[i] <= 'F');
    if (answer[i] != expected[i] && (expected[i] != '0' || hexDigit)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // More than the login's limit is refused anyway; the cap keeps the write within the socket
  // buffer, so it never blocks.
  if (size == 0 || size > 3 * kMaxLoginTextBytes) return 0;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const ssize_t written = ::send(ends[1], text.data(), text.size(), MSG_NOSIGNAL);
  ::shutdown(ends[1], SHUT_WR);

  CLoginLinks links;
  links.requirePassword = (data[0] & 1) != 0;
  LoginResult result;
  std::string nonce;
  {
    CPosClientSession session(links);
    session.Attach(ends[0], sockaddr_in{}, platform::INVALID_SOCKET, nullptr);
    result = session.Login(kChallenge, sizeof kChallenge, nonce);
  }
  ::close(ends[0]);
  ::close(ends[1]);
  Require(written == static_cast<ssize_t>(text.size()));

  // The session keeps each piece it receives (1023 bytes at most, all of one send here) up to
  // the piece's first NUL; the checks look at the text as it collected it.
  if (result != LOGIN_VERIFIED && result != LOGIN_NO_NONCE && result != LOGIN_BAD_PASSWORD) return 0;
  std::string seen;
  for (size_t at = 0; at < text.size();) {
    const size_t piece = std::min<size_t>(1023, text.size() - at);
    seen.append(text.c_str() + at, strnlen(text.c_str() + at, piece));
    at += piece;
  }
  const size_t etx = seen.find(ETX);
  Require(etx != std::string::npos && etx <= kMaxLoginTextBytes);
  const size_t rs = seen.find(RS);
  Require(rs != std::string::npos);
  const size_t us = seen.find(US, rs + 1);
  Require(us != std::string::npos && AnswersChallenge(seen.substr(rs + 1, us - rs - 1)));
  if (result == LOGIN_BAD_PASSWORD) {
    Require(links.requirePassword);
    return 0;
  }
  if (result == LOGIN_VERIFIED) {
    const size_t dc1 = seen.find(DC1);
    Require(dc1 != std::string::npos && seen.compare(dc1 + 1, nonce.size(), nonce) == 0 &&
            seen.find(DC2, dc1 + 1) == dc1 + 1 + nonce.size());
  }
  if (links.requirePassword) {
    const size_t length = std::strlen(kPassword);
    Require(etx >= length && seen.compare(etx - length, length, kPassword) == 0);
  }
  return 0;
}
