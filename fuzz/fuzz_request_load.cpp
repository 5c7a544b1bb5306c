// Feeds hostile lane input to the request intake: the first byte chooses whether the rest is a
// whole envelope (CRequest::Load) or an already decrypted key=value text (the field checks);
// either way the record is then answered with its error reply, as the session does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/Request.h"
#include "fuzz/FuzzWorkFolder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  CRequest r;
  if (data[0] & 1) {
    r.m_nRequestState = REQSTATE_ACCEPTED;
    r.m_strRequest = input;
    r.ParseAndValidate();
  } else {
    r.Load(input);
  }
  if (r.m_nRequestState == REQSTATE_ERROR) {
    r.BuildErrorResponse();
  } else if (r.m_nRequestState == REQSTATE_ACCEPTED) {
    CRequest copy = r;
    copy.BuildHostRequest(CMerchantValues{"99012345", "77", "0001", "1"});
  }
  return 0;
}
