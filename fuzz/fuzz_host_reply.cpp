// Feeds hostile host replies to CRequest::ParseHostResponse: the first byte picks the internal
// transaction code of the record (its low bits) and, with its top bit set, a record without a
// session key (the clear error branch); otherwise the record carries the fixed session key, so
// the reply document is built, logged masked and encrypted as for a real answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/LogMask.h"
#include "engine/Request.h"
#include "fuzz/FuzzCrypto.h"
#include "fuzz/FuzzWorkFolder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareFuzzTarget();
  return StartFuzzCrypto() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  CRequest r;
  r.m_nRequestState = REQSTATE_ACCEPTED;
  r.m_nTranCode = TRAN_ISSUE + (data[0] & 0x7F) % 12;  // 60 to 71
  r.m_strTranCode = CRequest::TranCodeName(r.m_nTranCode);
  r.m_strAcctNo = "6006491234567890";
  r.m_strPurchaseAmount = r.m_strAuthorizeAmount = "1234";
  r.m_strEnvelopeHeader = "LANE";
  if ((data[0] & 0x80) == 0) r.m_strSessionKey = FuzzSessionBlobHex();
  r.m_HostData.strRawHostReply.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  r.ParseHostResponse();
  (void)LoggedCopy(r.BuildResponse("M"));
  return 0;
}
