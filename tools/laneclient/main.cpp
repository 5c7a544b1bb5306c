// tessgate-lane: tries the lane protocol against a running server. It connects, shows the
// greeting, logs in, sends one request and shows the acknowledgement and the reply.
//
// Usage: tessgate-lane --ini FILE [--host HOST] [--port PORT] [--header TEXT] [KEY=VALUE ...]
//        tessgate-lane --free-port   (prints a TCP port the system picks as free now, for a
//                                     [lanes] port setting; run.sh writes its demo site's so)
// FILE is the server's tessgate.ini (or a copy with the same [crypto] values): the lane
// challenge pass phrase and its constants are read from its [crypto] section, the port from
// [lanes] port. The client/server password, when the merchant requires one, comes from the
// environment variable TESSGATE_LANE_PASSWORD. Without KEY=VALUE pairs a sample Sale is sent.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Settings.h"
#include "platform/Socket.h"
#include "tools/laneclient/LaneClient.h"

using namespace laneclient;

namespace {

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --ini FILE [--host HOST] [--port PORT] [--header TEXT] [KEY=VALUE ...]\n"
               "       %s --free-port\n",
               program, program);
  return 2;
}

// Binds a socket to port 0 on every address, prints the port the system chose and lets it go.
int PrintFreePort() {
  platform::CSocketHandle socket(platform::CreateTcpSocket());
  if (!socket.IsValid() || platform::BindIpv4(socket.Get(), 0, true) != 0) {
    std::fprintf(stderr, "tessgate-lane: no port could be bound (socket error %d)\n", platform::WSAGetLastError());
    return 1;
  }
  std::printf("%d\n", platform::GetLocalPort(socket.Get()));
  return 0;
}

// The text of a reply without the key and challenge spans, which are long and of no interest.
std::string Shorten(const std::string& text) {
  std::string out;
  bool inKey = false;
  for (char c : text) {
    if (c == 0x11) {
      inKey = true;
      out += "<public key>";
    } else if (c == 0x12) {
      inKey = false;
    } else if (!inKey) {
      out += c;
    }
  }
  return Printable(out);
}

void Show(const char* what, const CLaneFrame& frame) {
  CCmdResult result;
  if (frame.kind == '0' && ParseCmdResponse(frame.text, &result)) {
    std::printf("%-9s %06d %s %s\n", what, result.code, result.status.c_str(), Shorten(result.text).c_str());
  } else {
    std::printf("%-9s (%s frame)\n%s\n", what, frame.kind == '2' ? "encrypted" : "clear",
                Printable(frame.text).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string iniPath, host = "127.0.0.1", header = "LANE01";
  int port = -1;
  CPairs pairs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--free-port" && argc == 2) {
      return PrintFreePort();
    } else if (arg == "--ini" && i + 1 < argc) {
      iniPath = argv[++i];
    } else if (arg == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--header" && i + 1 < argc) {
      header = argv[++i];
    } else if (arg.find('=') != std::string::npos && arg[0] != '-') {
      pairs.emplace_back(arg.substr(0, arg.find('=')), arg.substr(arg.find('=') + 1));
    } else {
      return Usage(argv[0]);
    }
  }
  if (iniPath.empty()) return Usage(argv[0]);

  platform::CSettings settings;
  std::string error;
  if (!settings.LoadFile(iniPath, &error)) {
    std::fprintf(stderr, "tessgate-lane: %s\n", error.c_str());
    return 1;
  }
  CLaneSecrets secrets;
  auto passPhrase = settings.GetRequired("crypto", "lane_passphrase", &error);
  auto evenAdd = settings.GetInt("crypto", "passphrase_even_add", -1, 0, 255, &error);
  auto oddAdd = settings.GetInt("crypto", "passphrase_odd_add", -1, 0, 255, &error);
  if (!passPhrase || !evenAdd || !oddAdd || *evenAdd < 0 || *oddAdd < 0) {
    std::fprintf(stderr, "tessgate-lane: %s\n", error.empty() ? "missing [crypto] settings" : error.c_str());
    return 1;
  }
  secrets.passPhrase = *passPhrase;
  secrets.evenAdd = static_cast<unsigned>(*evenAdd);
  secrets.oddAdd = static_cast<unsigned>(*oddAdd);
  if (const char* password = std::getenv("TESSGATE_LANE_PASSWORD")) secrets.password = password;
  if (port < 0) {
    auto configured = settings.GetInt("lanes", "port", 9100, 1, 65535, &error);
    port = configured ? static_cast<int>(*configured) : 9100;
  }
  if (pairs.empty()) {
    pairs = {{"TStream", "Transaction"},     {"MerchantID", "1"},   {"TranType", "PrePaid"},
             {"TranCode", "Sale"},           {"InvoiceNo", "1001"}, {"RefNo", "1001"},
             {"AcctNo", "6006491234567890"}, {"ExpDate", "1230"},   {"Purchase", "1.00"}};
  }

  CLaneClient lane;
  if (!lane.Connect(host, static_cast<uint16_t>(port), &error)) {
    std::fprintf(stderr, "tessgate-lane: %s\n", error.c_str());
    return 1;
  }
  CLaneFrame frame;
  if (!lane.ReadGreeting(&error)) {
    std::fprintf(stderr, "tessgate-lane: %s: %s\n", error.c_str(), Printable(lane.LastFrameText()).c_str());
    return 1;
  }
  std::printf("connected to %s:%d\n", host.c_str(), port);
  std::printf("%-9s %s\n", "greeting", Shorten(lane.LastFrameText()).c_str());
  bool nonceOk = false;
  int code = lane.Login(secrets, &nonceOk, &error);
  std::printf("%-9s %s%s\n", "login", Shorten(lane.LastFrameText()).c_str(),
              code == 2000 ? (nonceOk ? "  (server answered the nonce correctly)" : "  (NONCE ANSWER WRONG)") : "");
  if (code != 2000) return 1;

  if (!lane.SendRequest(header, pairs, &error)) {
    std::fprintf(stderr, "tessgate-lane: %s\n", error.c_str());
    return 1;
  }
  // The acknowledgement (or an error reply), then the transaction reply.
  for (int replies = 0; replies < 2; ++replies) {
    if (!lane.ReadFrame(&frame)) {
      std::fprintf(stderr, "tessgate-lane: no reply from the server\n");
      return 1;
    }
    CCmdResult result;
    const bool isCmd = frame.kind == '0' && ParseCmdResponse(frame.text, &result);
    Show(replies == 0 ? "ack" : "reply", frame);
    if (isCmd && result.text.rfind("Queued:", 0) != 0) break;  // an error ends the exchange
  }
  return 0;
}
