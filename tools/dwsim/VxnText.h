// The Datawire VXN texts as the simulator sees them: the payload escaping ("|" and two lowercase
// hex digits for every byte that is not an ASCII letter or digit), the check of a request against
// the exact form a VXN client must send (request line and header lines in order, CR LF line ends,
// TAB indentation, Content-Length, ClientRef, Auth, escaping), and the reply documents.
#pragma once

#include <string>
#include <vector>

namespace dwsim {

inline constexpr const char* kAppId = "CORVANEBRMTLPXML";
inline constexpr const char* kUserAgent = "Windows NT/2000/XP Microsoft SSL 3.0";

std::string Escape(const std::string& bytes);
// Decodes "|xx" pairs; false (with what could be decoded) when an escape is malformed.
bool Unescape(const std::string& text, std::string* bytes);

enum class EKind { Discovery, Ping, Transaction, Unknown };
const char* KindName(EKind kind);

// One request as it came in, split into its parts, with every way it departs from the form.
struct CVxnRequest {
  EKind kind = EKind::Unknown;
  std::string raw;                       // the whole request, header and body
  std::string requestLine;               // without CR LF
  std::vector<std::string> headerLines;  // without CR LF, in order
  std::string hostHeader;
  int contentLength = -1;  // -1: no Content-Length header
  std::string body;
  std::string did, app, auth, clientRef, serviceId;
  std::string payload;      // escaped, as sent
  std::string hostMessage;  // the payload decoded
  std::vector<std::string> problems;
};

// Length of the request at the start of `received` once it is complete (header, blank line and
// the body its Content-Length announces); 0 while more is needed.
size_t CompleteRequestLength(const std::string& received);

// Splits and checks one complete request for the service id (a transaction's host message is
// checked too, its problems starting "host message: ").
CVxnRequest ReadVxnRequest(const std::string& raw, const std::string& serviceId);

// The value between "<tag>" and the next "</tag>"; "" when absent.
std::string TagValue(const std::string& document, const std::string& tag);

// Reply documents. statusCode "" leaves the Status element out; returnCode "" leaves ReturnCode out;
// payload nullptr leaves Payload out (an empty string gives an empty element).
std::string TransactionReplyDocument(const CVxnRequest& request, const std::string& statusCode,
                                     const std::string& returnCode, const std::string* escapedPayload);
std::string DiscoveryReplyDocument(const CVxnRequest& request, const std::string& statusCode,
                                   const std::string& returnCode, const std::vector<std::string>& urls);
std::string PingReplyDocument(const CVxnRequest& request, const std::string& statusCode, const std::string& returnCode,
                              int transactionTimeMs);

// An HTTP response around a body. contentLength < 0 leaves the header out.
std::string HttpResponse(int status, const std::string& body, long contentLength);

}  // namespace dwsim
