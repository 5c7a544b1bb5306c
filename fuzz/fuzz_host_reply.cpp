// Feeds hostile host replies to CRequest::ParseHostResponse: the first byte picks the internal
// transaction code of the record, the rest is the raw reply. The reply document is built and
// framed as for a real answer.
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
  CRequest r;
  r.m_nRequestState = REQSTATE_ACCEPTED;
  r.m_nTranCode = TRAN_ISSUE + data[0] % 12;  // 60 to 71
  r.m_strTranCode = CRequest::TranCodeName(r.m_nTranCode);
  r.m_strAcctNo = "6006491234567890";
  r.m_strPurchaseAmount = r.m_strAuthorizeAmount = "1234";
  r.m_strEnvelopeHeader = "LANE";
  r.m_HostData.strRawHostReply.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  r.ParseHostResponse();
  (void)CRequest::MaskResponseForLog(r.BuildResponse("M"));
  return 0;
}
