// Feeds hostile portal messages to the portal client's readers: the message-complete rule
// (Content-Length), the split into headers and body, the masking of the client/server password
// in texts that show a reply, and the item-by-item check of a parameter download against the
// default definitions. Checks: masking keeps the length, only writes 'X' and gives the same
// text when run again; a download that passes has every parameter with a value its format
// takes, the same items written out again pass with the same values and challenge answer, and
// its masked copy never shows the client/server password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "comms/portal/VornClient.h"
#include "core/StringConstants.h"
#include "core/TextHelpers.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzWorkFolder.h"
#include "params/ParamDownload.h"
#include "params/ParamSettings.h"

namespace {

const CParamSettings& Definitions() {
  static const CParamSettings settings = [] {
    CParamSettings s;
    s.SetDefaults();
    return s;
  }();
  return settings;
}

void CheckMask(const std::string& text) {
  const std::string masked = MaskPortalPassword(text);
  Require(masked.size() == text.size());
  for (size_t i = 0; i < text.size(); ++i) Require(masked[i] == text[i] || masked[i] == 'X');
  Require(MaskPortalPassword(masked) == masked);
}

// The reply body the portal would send for these parameters and this challenge answer.
std::string WriteReply(const CParamMap& params, const std::string& answer) {
  std::string body = "500=x|x|x|x|" + answer + FS;
  for (const auto& [number, entry] : params) {
    const CParamFormat& format = entry.GetFormat();
    body += std::to_string(number) + "=x|" + format.GetTypeCode() + "|" + std::to_string(format.GetMinLength()) + "|" +
            std::to_string(format.GetMaxLength()) + "|" + entry.GetValue() + FS;
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareFuzzTarget();
  (void)Definitions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  CheckMask(message);

  // No connection: the client only holds the text as the message wait would leave it.
  CVornClient client(nullptr, nullptr);
  client.SetReceiveBufferForTest(message);
  (void)client.IsMessageComplete();
  (void)UrlEncode(MaskPortalPassword(message));

  CVornResponse response;
  if (!response.Parse(message)) {
    Require(response.GetStatus() == 0 && response.GetBody().empty());
    return 0;
  }
  Require(response.GetStatus() == CVornResponse::kAccepted && !response.GetBody().empty());

  CParamDownloadResult result;
  CParamMap params;
  if (!result.ParseParamDownload(response.GetBody(), Definitions(), params)) {
    Require(params.GetCount() == 0);
    return 0;
  }
  Require(result.GetError().empty() && params.GetCount() == static_cast<size_t>(g_LastParamNumber + 1));
  for (const auto& [number, entry] : params) Require(entry.GetFormat().Validate(entry.GetValue()));

  CParamDownloadResult again;
  CParamMap reread;
  Require(again.ParseParamDownload(WriteReply(params, result.GetAnswer()), Definitions(), reread));
  Require(again.GetAnswer() == result.GetAnswer() && reread.GetCount() == params.GetCount());
  for (const auto& [number, entry] : params) Require(reread.GetParamValue(number) == entry.GetValue());

  // The masked copy of the message (what a failure text shows) read the same way: when it
  // still passes, the password it carries is all 'X'.
  CVornResponse shown;
  CParamDownloadResult masked;
  CParamMap maskedParams;
  if (shown.Parse(MaskPortalPassword(message)) &&
      masked.ParseParamDownload(shown.GetBody(), Definitions(), maskedParams)) {
    const std::string password = maskedParams.GetParamValue(PARAM_CLIENT_SERVER_PASSWORD);
    Require(password.find_first_not_of('X') == std::string::npos);
  }
  return 0;
}
