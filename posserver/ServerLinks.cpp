// The lane sessions' links to the program's own services: g_CryptoService, g_ParamStore, the
// transaction record's operations, g_TranQueue, AddReversal and DropPendingReversal.
#include "core/CryptoService.h"
#include "core/Logger.h"
#include "engine/CmdResponse.h"
#include "engine/TranQueue.h"
#include "engine/reversal/Reversal.h"
#include "params/ParamStore.h"
#include "posserver/SessionLinks.h"
#include "posserver/TranQueueLinks.h"

namespace {

// Holds no state of its own: the methods here forward to program-wide services, so one object can
// serve every session. The queue operations that CSessionLinks declares come from the
// CTranQueueLinks base.
class CServerLinks : public CTranQueueLinks<CSessionLinks> {
public:
  bool GenRandom(uint32_t count, uint8_t* buffer) override { return g_CryptoService.GenRandom(count, buffer); }
  std::string GetPublicKeyString() override { return g_CryptoService.GetPublicKeyString(); }
  // The length pointer is dereferenced before the call, so it must not be null.
  bool EncryptClientChallenge(uint8_t* buffer, uint32_t* length, uint32_t capacity) override {
    return g_CryptoService.EncryptClientChallenge(buffer, *length, capacity);
  }

  std::string GetParamValue(unsigned number) override {
    // Nothing is kept here between calls; each lookup goes through ReadCurrent again.
    return g_ParamStore.ReadCurrent(
        [number](const CParamSettings& current) { return current.ParamMapRef().GetParamValue(number); });
  }

  std::string BuildCmdResponse(int code, const std::string& statusLetter, const std::string& text,
                               const std::string& userTrace) override {
    // A temporary builder for each call, so sessions on different threads share no response
    // object.
    return CCmdResponse().Set(code, statusLetter, text, userTrace);
  }

  void LoadRequest(CRequest& request, const std::string& message) override { request.Load(message); }
  std::string BuildErrorResponse(CRequest& request) override { return request.BuildErrorResponse(); }
  bool ReplyEncryptionFailed(const CRequest& request) override { return request.MustReverseUndeliveredReply(); }

  // The leading :: is needed: without it the name would find this method, not the global function.
  // The same holds for DropPendingReversal.
  void AddReversal(const CRequest& request, const std::string& reason) override { ::AddReversal(request, reason); }
  void DropPendingReversal(CRequest& request) override { ::DropPendingReversal(request); }
};

}  // namespace

CLogWriter* CSessionLinks::Logger() { return GetLogger(); }

CSessionLinks& GetServerLinks() {
  // Built on the first call, with thread-safe initialisation, and the same object is returned from
  // then on.
  static CServerLinks links;
  return links;
}
