// Feeds hostile Datawire VXN responses to the readers a VXN exchange applies to what the host
// sent: the completeness rule of the response wait (Content-Length), the Status element's
// StatusCode, the ReturnCode and its error text, the ping's TransactionTimeMs and the
// transaction's Payload with its unescaping. Checks that hold for any response: the payload's
// escape is letters, digits and "|xx" only and unescapes to the same bytes, a transaction
// request built around the decoded payload carries it back out unchanged, and the completeness
// rule read as the response arrives in pieces agrees with a whole reading at every step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "comms/datawire/DatawireClient.h"
#include "comms/datawire/DatawireErrorText.h"
#include "comms/datawire/VxnText.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzWorkFolder.h"

namespace {

bool IsEscapeCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '|';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string response(reinterpret_cast<const char*>(data), size);
  // No connection: the client only holds the text as the response wait would leave it.
  CDatawireClient client(nullptr, nullptr);
  client.ReceivedText() = response;
  const bool complete = client.IsResponseComplete();
  // The response arrives in pieces whose lengths the input's own bytes choose.
  CVxnCompleteness arriving;
  bool last = false;
  for (size_t at = 0; at < size;) {
    at += 1 + data[at] % 61;
    if (at > size) at = size;
    const std::string prefix = response.substr(0, at);
    last = arriving.Read(prefix);
    Require(last == CVxnCompleteness().Read(prefix));
  }
  Require(size == 0 || last == complete);

  (void)GetElementAttribute(response, "Status", "StatusCode");
  const std::string returnCode = GetTagValue(response, "ReturnCode");
  (void)DatawireErrorText(std::atoi(returnCode.c_str()));
  (void)std::atoi(GetTagValue(response, "TransactionTimeMs").c_str());
  (void)GetTagValue(response, "Payload", 2);

  const std::string payload = GetTagValue(response, "Payload");
  const std::string decoded = VxnUnescape(payload);
  const std::string escaped = VxnEscape(decoded);
  for (char c : escaped) Require(IsEscapeCharacter(c));
  Require(VxnUnescape(escaped) == decoded);

  client.SetServiceId("FUZZSVC");
  client.BuildTransactionRequest(decoded, static_cast<int>(size));
  Require(VxnUnescape(GetTagValue(client.GetVxnRequest(), "Payload")) == decoded);
  client.ReceivedText() = client.GetVxnRequest();
  Require(client.IsResponseComplete());
  return 0;
}
