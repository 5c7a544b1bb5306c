/*
 * Finds where a request ends in a receive buffer, checks it against the exact text a client has to
 * send, and builds the answers. CompleteRequestLength comes first, since ReadVxnRequest expects
 * one whole request. The request line fixes the kind, the kind fixes the expected header and
 * document, and departures are gathered as text in problems, so one bad line does not hide later
 * ones. The reply builders take the CVxnRequest that was read and echo its ids. HttpResponse then
 * puts the status line and header in front. Nothing here keeps state between calls.
 */
#include "tools/dwsim/VxnText.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "tools/hostemu/HostMessageReader.h"

namespace dwsim {
namespace {

// The ranges are spelled out because std::isalnum follows the locale; here a byte of 0x80 or above
// never counts as a letter.
bool IsAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives 0 to 15, so 'c' is 'c' - 'a' + 10 = 12; -1 lets Unescape tell a bad digit from a zero.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are not what the client writes
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits text on CR LF; *bare is set when a CR or LF stands alone.
std::vector<std::string> CrLfLines(const std::string& text, bool* bare) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A CR that is the last character has no LF to pair with, so it falls to the other branch and
    // counts as bare.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      lines.push_back(current);
      current.clear();
      // Steps over the LF of the pair; otherwise the next round would report it as standing alone.
      ++i;
    } else {
      // Only ever set to true, so the caller has to start it at false. The stray character stays
      // in the line and shows up in the problem text.
      if (c == '\r' || c == '\n') *bare = true;
      current += c;
    }
  }
  // Text that ends in CR LF gives no extra empty line: "a\r\nb\r\n" is two lines. An unterminated
  // tail is returned as a line too, without setting *bare.
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// The ids come from ReadVxnRequest. It returns from a discovery request before reading them, so
// both elements are empty there.
std::string RespClientId(const CVxnRequest& request) {
  return "<RespClientID>\r\n\t<DID>" + request.did + "</DID>\r\n\t<ClientRef>" + request.clientRef +
         "</ClientRef>\r\n</RespClientID>\r\n";
}

std::string StatusElement(const std::string& statusCode) {
  return statusCode.empty() ? std::string() : "<Status StatusCode=\"" + statusCode + "\"></Status>\r\n";
}

// Indented by one TAB because it sits inside the response element, while Status stands beside that
// element.
std::string ReturnCodeElement(const std::string& returnCode) {
  return returnCode.empty() ? std::string() : "\t<ReturnCode>" + returnCode + "</ReturnCode>\r\n";
}

// Leaves the Response element open; each reply builder has to end with the closing tag.
const char* kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Response Version=\"3\">\r\n";

}  // namespace

std::string Escape(const std::string& bytes) {
  std::string text;
  // The byte must be unsigned: a negative char would be widened to int and print as eight hex
  // digits instead of two.
  for (unsigned char c : bytes) {
    if (IsAlnum(c)) {
      text += static_cast<char>(c);
    } else {
      // Room for the bar, two digits and the terminating zero. The byte 0x1c becomes "|1c".
      char hex[4];
      std::snprintf(hex, sizeof(hex), "|%02x", c);
      text += hex;
    }
  }
  return text;
}

bool Unescape(const std::string& text, std::string* bytes) {
  bytes->clear();
  bool ok = true;
  for (size_t i = 0; i < text.size(); ++i) {
    // Characters outside an escape pass through unchecked, even ones Escape would have encoded;
    // ReadVxnRequest finds those by encoding again.
    if (text[i] != '|') {
      bytes->push_back(text[i]);
      continue;
    }
    // The bounds are tested before each read, so an escape cut off by the end of the text is
    // malformed, just like one with a bad digit.
    int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      ok = false;
      break;
    }
    // For "|1c" this is 1 * 16 + 12 = 28.
    bytes->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return ok;
}

const char* KindName(EKind kind) {
  switch (kind) {
    case EKind::Discovery:
      return "discovery";
    case EKind::Ping:
      return "ping";
    case EKind::Transaction:
      return "transaction";
    default:
      return "unknown";
  }
}

size_t CompleteRequestLength(const std::string& received) {
  size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  size_t bodyStart = headEnd + 4;
  // Stays 0 without a Content-Length header, so a discovery GET is complete at its blank line.
  long length = 0;
  size_t pos = 0;
  while (pos < headEnd) {
    // Always found: the last header line ends at headEnd itself, after which pos is headEnd + 2
    // and the loop stops.
    size_t end = received.find("\r\n", pos);
    std::string line = received.substr(pos, end - pos);
    // 15 is the length of "CONTENT-LENGTH:". The name is matched in any case here, so a request
    // with odd spelling is still cut off correctly and ReadVxnRequest can then report the line.
    if (line.size() > 15) {
      std::string name = line.substr(0, 15);
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (name == "CONTENT-LENGTH:") length = std::atol(line.c_str() + 15);
    }
    pos = end + 2;
  }
  // A negative length would turn into a huge size_t below.
  if (length < 0) length = 0;
  size_t total = bodyStart + static_cast<size_t>(length);
  // With bodyStart 120 and a length of 30, 149 bytes give 0, while 150 or more give 150; bytes
  // beyond that are not part of this request.
  return received.size() >= total ? total : 0;
}

// Plain text search: the first opening tag counts, and one with attributes is not found. An absent
// element and an empty one both give "".
std::string TagValue(const std::string& document, const std::string& tag) {
  std::string open = "<" + tag + ">";
  std::string close = "</" + tag + ">";
  size_t start = document.find(open);
  if (start == std::string::npos) return {};
  start += open.size();
  size_t end = document.find(close, start);
  if (end == std::string::npos) return {};
  return document.substr(start, end - start);
}

CVxnRequest ReadVxnRequest(const std::string& raw, const std::string& serviceId) {
  CVxnRequest request;
  request.raw = raw;
  auto problem = [&](const std::string& text) { request.problems.push_back(text); };
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    problem("no blank line after the header");
    return request;
  }
  bool bare = false;
  // The + 2 keeps the CR LF of the last header line, so it is split like the others.
  std::vector<std::string> head = CrLfLines(raw.substr(0, headEnd + 2), &bare);
  if (bare) problem("a header line does not end with CR LF");
  request.body = raw.substr(headEnd + 4);
  request.requestLine = head.empty() ? std::string() : head[0];
  request.headerLines.assign(head.begin() + (head.empty() ? 0 : 1), head.end());

  // The whole line is compared, so another service id, method or HTTP version leaves the kind
  // Unknown.
  if (request.requestLine == "GET /sd/" + serviceId + " HTTP/1.1") {
    request.kind = EKind::Discovery;
  } else if (request.requestLine == "POST /x/" + serviceId + " HTTP/1.1") {
    // Pings and transactions are posted to the same path, so only the body tells them apart;
    // without a <Ping> tag it is treated as a transaction.
    request.kind = request.body.find("<Ping>") != std::string::npos ? EKind::Ping : EKind::Transaction;
  } else {
    problem("request line \"" + request.requestLine + "\"");
    return request;
  }

  // The header lines, exactly and in this order.
  std::vector<std::string> expected = {std::string("User-Agent: ") + kUserAgent, "Host: ", "Accept: */*",
                                       "Connection: Keep-Alive", "Cache-Control: no-cache"};
  // Built from the bytes that arrived: a body of 412 bytes demands "Content-Length: 412", so a
  // wrong announcement shows as a header line mismatch.
  if (request.kind != EKind::Discovery) expected.push_back("Content-Length: " + std::to_string(request.body.size()));
  // Picked out by name, not position, so both values are filled even when the order is wrong; of
  // repeated lines the last one stays.
  for (const std::string& line : request.headerLines) {
    if (line.rfind("Host: ", 0) == 0) request.hostHeader = line.substr(6);
    if (line.rfind("Content-Length: ", 0) == 0) request.contentLength = std::atoi(line.c_str() + 16);
  }
  if (request.headerLines.size() != expected.size()) {
    problem("header has " + std::to_string(request.headerLines.size()) + " lines, expected " +
            std::to_string(expected.size()));
  }
  // Compares only the lines both lists have; the count check above covers missing or extra ones.
  for (size_t i = 0; i < expected.size() && i < request.headerLines.size(); ++i) {
    const std::string& line = request.headerLines[i];
    // Index 1 is the Host line, whose value may vary; it only has to be longer than the six
    // characters of "Host: ".
    bool ok = i == 1 ? line.rfind("Host: ", 0) == 0 && line.size() > 6 : line == expected[i];
    if (!ok) problem("header line " + std::to_string(i + 1) + " \"" + line + "\", expected \"" + expected[i] + "\"");
  }
  if (request.kind == EKind::Discovery) {
    if (!request.body.empty()) problem("discovery request carries a body");
    return request;
  }

  // The document, line by line with its TABs; the values are checked below.
  request.did = TagValue(request.body, "DID");
  request.app = TagValue(request.body, "App");
  request.auth = TagValue(request.body, "Auth");
  request.clientRef = TagValue(request.body, "ClientRef");
  request.serviceId = TagValue(request.body, "ServiceID");
  request.payload = TagValue(request.body, "Payload");
  bool ping = request.kind == EKind::Ping;
  const char* block = ping ? "Ping" : "Transaction";
  // DID, Auth, ClientRef and Payload are filled in from the request itself, so only their layout
  // is tested here. App and ServiceID hold the required values, so a wrong one shows as a
  // differing line.
  std::vector<std::string> document = {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                                       "<Request>",
                                       "\t<ReqClientID>",
                                       "\t\t<DID>" + request.did + "</DID>",
                                       std::string("\t\t<App>") + kAppId + "</App>",
                                       "\t\t<Auth>" + request.auth + "</Auth>",
                                       "\t\t<ClientRef>" + request.clientRef + "</ClientRef>",
                                       "\t</ReqClientID>",
                                       std::string("\t<") + block + ">",
                                       "\t\t<ServiceID>" + serviceId + "</ServiceID>"};
  if (!ping) document.push_back("\t\t<Payload>" + request.payload + "</Payload>");
  document.push_back(std::string("\t</") + block + ">");
  document.push_back("</Request>");
  std::string expectedBody;
  for (const std::string& line : document) expectedBody += line + "\r\n";
  // This comparison decides; the line-by-line work below only finds words for the difference.
  if (request.body != expectedBody) {
    bool bareBody = false;
    std::vector<std::string> lines = CrLfLines(request.body, &bareBody);
    // The size test comes first because size() - 2 would wrap around for a shorter body and make
    // compare throw.
    if (bareBody || request.body.size() < 2 || request.body.compare(request.body.size() - 2, 2, "\r\n") != 0)
      problem("a document line does not end with CR LF");
    // Stops at the first difference, since one missing or added line shifts those after it and
    // would report them as well.
    for (size_t i = 0; i < document.size(); ++i) {
      std::string got = i < lines.size() ? lines[i] : "(missing)";
      if (got != document[i]) {
        problem("document line " + std::to_string(i + 1) + " \"" + got + "\", expected \"" + document[i] + "\"");
        break;
      }
    }
    if (lines.size() > document.size()) problem("document has lines after </Request>");
  }

  // Values.
  std::string digits = request.clientRef.substr(0, 7);
  // Seven digits plus the seven characters of "V410000" make 14, as in "1234567V410000". Testing
  // the size first also keeps substr(7) from throwing on a short value.
  if (request.clientRef.size() != 14 || !AllDigits(digits) || request.clientRef.substr(7) != "V410000")
    problem("ClientRef \"" + request.clientRef + "\" is not seven digits and V410000");
  if (ping && request.clientRef != "1000000V410000") problem("ping ClientRef \"" + request.clientRef + "\"");
  if (request.auth.find('|') == std::string::npos) problem("Auth \"" + request.auth + "\" has no |");
  if (!ping) {
    if (!Unescape(request.payload, &request.hostMessage)) problem("payload has a malformed escape");
    // Catches what Unescape accepts: a raw "." that should be "|2e", or "|41" where a plain "A"
    // belongs.
    if (Escape(request.hostMessage) != request.payload) problem("payload is not escaped byte by byte");
    for (const std::string& text : hostemu::CheckHostMessage(request.hostMessage)) problem("host message: " + text);
    size_t fs = request.hostMessage.find('\x1c');
    std::string merchant = request.hostMessage.substr(3, fs == std::string::npos ? std::string::npos : fs - 3);
    std::string alternate;
    // The literal is split because a hex escape takes in every hex digit that follows, so "44"
    // would become part of it.
    size_t field = request.hostMessage.find(
        "\x1c"
        "44");
    // The value starts after the separator and the two-character id. With separators at 20 and 35
    // it starts at 23 and is 35 - 20 - 3 = 12 long; without a later separator the count is so
    // large that substr stops at the end.
    if (field != std::string::npos)
      alternate = request.hostMessage.substr(field + 3, request.hostMessage.find('\x1c', field + 1) - field - 3);
    if (request.auth != merchant + "|" + alternate)
      problem("Auth \"" + request.auth + "\" is not the message's merchant id, | and alternate merchant id");
  }
  return request;
}

std::string TransactionReplyDocument(const CVxnRequest& request, const std::string& statusCode,
                                     const std::string& returnCode, const std::string* escapedPayload) {
  std::string body = kProlog + RespClientId(request) + StatusElement(statusCode) + "<TransactionResponse>\r\n" +
                     ReturnCodeElement(returnCode);
  // Inserted as it is, so the text must already have been through Escape.
  if (escapedPayload) body += "\t<Payload>" + *escapedPayload + "</Payload>\r\n";
  return body + "</TransactionResponse>\r\n</Response>\r\n";
}

std::string DiscoveryReplyDocument(const CVxnRequest& request, const std::string& statusCode,
                                   const std::string& returnCode, const std::vector<std::string>& urls) {
  std::string body = kProlog + RespClientId(request) + StatusElement(statusCode) + "<ServiceDiscoveryResponse>\r\n" +
                     ReturnCodeElement(returnCode);
  // One ServiceProvider for each URL, in the order given; an empty list leaves the response
  // without any.
  for (const std::string& url : urls)
    body += "\t<ServiceProvider>\r\n\t\t<URL>" + url + "</URL>\r\n\t</ServiceProvider>\r\n";
  return body + "</ServiceDiscoveryResponse>\r\n</Response>\r\n";
}

std::string PingReplyDocument(const CVxnRequest& request, const std::string& statusCode, const std::string& returnCode,
                              int transactionTimeMs) {
  // The service id is the one the request carried, not one the simulator holds.
  return kProlog + RespClientId(request) + StatusElement(statusCode) + "<PingResponse>\r\n" +
         ReturnCodeElement(returnCode) + "\t<ServiceCost>\r\n\t\t<ServiceID>" + request.serviceId +
         "</ServiceID>\r\n\t\t<TransactionTimeMs>" + std::to_string(transactionTimeMs) +
         "</TransactionTimeMs>\r\n\t</ServiceCost>\r\n</PingResponse>\r\n</Response>\r\n";
}

// contentLength is written as given and not compared with the body, so a caller that wants a
// consistent response passes body.size().
std::string HttpResponse(int status, const std::string& body, long contentLength) {
  const char* reason = status == 200   ? "OK"
                       : status == 404 ? "Not Found"
                       : status == 500 ? "Internal Server Error"
                                       : "Error";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  head += "Content-Type: text/xml; charset=UTF-8\r\n";
  if (contentLength >= 0) head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  // The second CR LF is the blank line that ends the header.
  head += "Connection: Keep-Alive\r\n\r\n";
  return head + body;
}

}  // namespace dwsim
