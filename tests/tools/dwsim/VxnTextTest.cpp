// The simulator's reading of VXN requests: a request in the exact form passes, and each way of
// departing from it is named; escaping round-trips every byte.
#include "tools/dwsim/VxnText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/dwsim/VxnTestClient.h"

namespace {

using dwsim::EKind;

TEST(VxnText, EscapingRoundTripsEveryByte) {
  std::string all;
  // The counter is an int because an 8-bit char could never reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string escaped = dwsim::Escape(all);
  // The cast is needed because isalnum is undefined for negative values, which a signed char gives
  // for bytes from 128 up.
  for (char c : escaped) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '|') << c;
  std::string back;
  EXPECT_TRUE(dwsim::Unescape(escaped, &back));
  EXPECT_EQ(back, all);
  // Letters and digits pass unchanged. Other bytes become a bar and two lower-case hex digits, so
  // the dot (0x2e) turns into |2e and FS (0x1c) into |1c.
  EXPECT_EQ(dwsim::Escape("SV.12\x1c"), "SV|2e12|1c");
  EXPECT_FALSE(dwsim::Unescape("SV|2E12", &back)) << "upper-case hex is not what the client writes";
  // A bar must be followed by two digits, so text that ends after one is rejected.
  EXPECT_FALSE(dwsim::Unescape("SV|2", &back));
}

TEST(VxnText, RequestsInTheExactFormHaveNoProblems) {
  std::string host = "127.0.0.1:4443";
  struct Case {
    std::string raw;
    EKind kind;
  };
  const std::vector<Case> cases = {
      {vxntest::TransactionRequest(host, vxntest::SaleMessage()), EKind::Transaction},
      {vxntest::PingRequest(host), EKind::Ping},
      {vxntest::DiscoveryRequest(host), EKind::Discovery},
  };
  for (const Case& c : cases) {
    // The length covers header and body together, so for a single whole request it equals the size
    // of the text.
    ASSERT_EQ(dwsim::CompleteRequestLength(c.raw), c.raw.size());
    dwsim::CVxnRequest request = dwsim::ReadVxnRequest(c.raw, "104");
    EXPECT_EQ(request.kind, c.kind);
    EXPECT_TRUE(request.problems.empty()) << c.raw << "\n" << (request.problems.empty() ? "" : request.problems[0]);
    EXPECT_EQ(request.hostHeader, host);
  }
  dwsim::CVxnRequest sale = dwsim::ReadVxnRequest(cases[0].raw, "104");
  EXPECT_EQ(sale.hostMessage, vxntest::SaleMessage());
  EXPECT_EQ(sale.clientRef, "0000123V410000");
  // The Auth value is the merchant number taken from the host message, then a bar with nothing
  // after it.
  EXPECT_EQ(sale.auth, "99022879997|");
  EXPECT_EQ(sale.contentLength, static_cast<int>(sale.body.size()));
}

// Changes the first occurrence only. If the text to replace is absent the test fails, so a case
// can't quietly run on an unaltered request. The result is a value, which rules out the ASSERT
// macros.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(VxnText, EachDepartureFromTheFormIsNamed) {
  std::string host = "127.0.0.1:4443";
  std::string sale = vxntest::TransactionRequest(host, vxntest::SaleMessage());
  std::string ping = vxntest::PingRequest(host);
  // Keeps Content-Length right after a change to the document.
  auto withLength = [&](const std::string& request) {
    // The header is rebuilt around the new body size, and the rest is copied from the end of the
    // old Content-Length line, so the line break, the blank line and the body are kept. Dropping
    // one digit of ClientRef, for example, lowers the length by one. Without this, such a case
    // would also break the length rule.
    size_t end = request.find("\r\n\r\n");
    size_t header = request.find("Content-Length: ");
    size_t lineEnd = request.find("\r\n", header);
    std::string body = request.substr(end + 4);
    return request.substr(0, header) + "Content-Length: " + std::to_string(body.size()) + request.substr(lineEnd);
  };
  struct Case {
    const char* why;
    std::string raw;
    std::string problem;  // a part of the expected problem text
  };
  const std::vector<Case> cases = {
      {"wrong service id", Replace(sale, "POST /x/104", "POST /x/105"), "request line"},
      {"bare LF in the header", Replace(sale, "Accept: */*\r\n", "Accept: */*\n"), "CR LF"},
      {"headers out of order",
       Replace(Replace(sale, "Accept: */*\r\n", ""), "Cache-Control: no-cache\r\n",
               "Cache-Control: no-cache\r\nAccept: */*\r\n"),
       "header line 3"},
      {"other user agent", Replace(sale, "Microsoft SSL 3.0", "curl"), "header line 1"},
      {"Content-Length not the body length", Replace(sale, "Content-Length: ", "Content-Length: 1"), "header line 6"},
      {"spaces for the TAB", withLength(Replace(sale, "\t\t<App>", "    <App>")), "document line 5"},
      {"document line without CR", withLength(Replace(sale, "</ReqClientID>\r\n", "</ReqClientID>\n")), "CR LF"},
      {"ClientRef of six digits", withLength(Replace(sale, "0000123V410000", "000123V410000")), "ClientRef"},
      {"ping ClientRef not 1000000", withLength(Replace(ping, "1000000V410000", "0000001V410000")), "ping ClientRef"},
      {"Auth of another merchant", withLength(Replace(sale, "<Auth>99022879997|", "<Auth>11111111111|")), "Auth"},
      {"Auth with another alternate id", withLength(Replace(sale, "<Auth>99022879997|", "<Auth>99022879997|7")),
       "alternate merchant id"},
      {"Auth without its bar", withLength(Replace(sale, "<Auth>99022879997|", "<Auth>99022879997")), "has no |"},
      {"dot not escaped", withLength(Replace(sale, "SV|2e", "SV.")), "escaped byte by byte"},
      {"upper-case escape", withLength(Replace(sale, "|1c", "|1C")), "malformed escape"},
      {"wrong App", withLength(Replace(sale, "CORVANEBRMTLPXML", "OTHERAPP")), "document line 5"},
      {"ping with a payload line",
       withLength(Replace(ping, "</ServiceID>\r\n", "</ServiceID>\r\n\t\t<Payload></Payload>\r\n")),
       "document line 11"},
      {"discovery with a body", vxntest::DiscoveryRequest(host) + "x", "body"},
      {"host message ending with FS", withLength(Replace(sale, "C0840</Payload>", "C0840|1c</Payload>")),
       "host message: ends with FS"},
      {"extra header", Replace(sale, "Accept: */*\r\n", "Accept: */*\r\nX-Extra: 1\r\n"), "header has 7 lines"},
  };
  for (const Case& c : cases) {
    dwsim::CVxnRequest request = dwsim::ReadVxnRequest(c.raw, "104");
    bool found = false;
    std::string all;
    // One change can break several rules, so it is enough that one problem contains the expected
    // text. All of them are collected for the failure message.
    for (const std::string& problem : request.problems) {
      all += problem + "; ";
      if (problem.find(c.problem) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << c.why << ": " << all;
  }
}

TEST(VxnText, RequestIsCompleteOnceItsBodyCame) {
  std::string sale = vxntest::TransactionRequest("h", vxntest::SaleMessage());
  // With one byte of the body missing the result is 0, which means "keep reading".
  EXPECT_EQ(dwsim::CompleteRequestLength(sale.substr(0, sale.size() - 1)), 0u);
  // Bytes after the request are not counted, so the result marks where this request ends in the
  // buffer.
  EXPECT_EQ(dwsim::CompleteRequestLength(sale + "more"), sale.size());
  std::string discovery = vxntest::DiscoveryRequest("h");
  EXPECT_EQ(dwsim::CompleteRequestLength(discovery), discovery.size());
  // A discovery request has no body and ends with its blank line. Cutting the last CR LF removes
  // that line, so the request is incomplete.
  EXPECT_EQ(dwsim::CompleteRequestLength(discovery.substr(0, discovery.size() - 2)), 0u);
}

}  // namespace
