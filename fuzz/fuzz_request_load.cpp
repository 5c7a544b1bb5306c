// Feeds hostile lane input to the request intake. The first byte chooses what the rest is: odd,
// an already decrypted key=value text (the field checks); bit 1 set, the plain text of a request
// that is encrypted here under the fixed session key and loaded as a whole envelope, so the
// decryption, the parse and the validation all run; otherwise a raw envelope (CRequest::Load).
// Either way the record is then answered as the session does, and a valid one gets its host
// message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/Request.h"
#include "fuzz/FuzzCrypto.h"
#include "fuzz/FuzzWorkFolder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareFuzzTarget();
  return StartFuzzCrypto() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  CRequest r;
  if (data[0] & 1) {
    r.m_nRequestState = REQSTATE_ACCEPTED;
    r.m_strRequest = input;
    r.ParseAndValidate();
  } else if (data[0] & 2) {
    r.Load(EncryptedEnvelope("LANE", input));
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
