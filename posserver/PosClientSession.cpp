// A lane conversation: opening (client id, shut-down check, greeting with the public key and a
// random challenge), login (challenge answer, nonce, optional password), then the request loop.
// The loop collects ETX-ended messages in a fixed 32767-byte buffer; every message is handled
// at once, and on turns that received nothing the session answers its finished records. Such a
// turn is a receive wait of up to one second that also ends as soon as one of the session's
// records reaches a final status, so a reply goes out within milliseconds of being ready: the
// queue sets the session's event when one of its records changes, and the session sleeps on that
// event, its socket and the server's shut-down event together.
#include "posserver/PosClientSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/HexConverter.h"
#include "core/Logger.h"
#include "core/TextHelpers.h"
#include "engine/LogMask.h"
#include "params/ParamSettings.h"
#include "platform/Event.h"
#include "platform/Tick.h"

using namespace platform;

namespace {

constexpr uint32_t kLoginBudgetMs = 30000;
constexpr int kTurnMs = 1000;
constexpr uint32_t kIdleLimitMs = 3600u * 1000u;
constexpr uint32_t kDrainBudgetMs = 300u * 1000u;
constexpr uint32_t kDrainStepMs = 100;
constexpr uint32_t kChallengeBytes = 16;
constexpr uint32_t kNonceCapacity = 256;
constexpr size_t kMaxChallengeAnswer = 256;
constexpr size_t kMaxNonceText = 512;

// The text between the first `open` and the first `close` after it; false when either is missing.
bool SpanBetween(const std::string& text, char open, char close, std::string& span) {
  size_t start = text.find(open);
  if (start == std::string::npos) return false;
  size_t end = text.find(close, start + 1);
  if (end == std::string::npos) return false;
  span = text.substr(start + 1, end - start - 1);
  return true;
}

bool IsFinalStatus(int status) {
  return status == TRANSTATUS_CANCELLED || status == TRANSTATUS_FAILED || status == TRANSTATUS_NOT_DISPATCHED ||
         status == TRANSTATUS_FINISHED || status == TRANSTATUS_REPLY_READY;
}

}  // namespace

CPosClientSession::CPosClientSession(CSessionLinks& links) : m_links(links) {}

CPosClientSession::~CPosClientSession() { m_links.UnwatchRecords(&m_recordsChanged); }

std::string CPosClientSession::FormatAcknowledgement(int queuedBefore) {
  char text[64];
  std::snprintf(text, sizeof(text), "Queued:%03d:%03d", 45, queuedBefore);
  return text;
}

std::string CPosClientSession::ClearReply(int code, const char* statusLetter, const std::string& text,
                                          const std::string& userTrace) {
  return BuildReplyFrame(m_links.BuildCmdResponse(code, statusLetter, text, userTrace), false);
}

int CPosClientSession::SendReply(const std::string& frame) {
  // An error reply echoes lane text, which may be a whole clear request with card data.
  return SendLogged(frame, LoggedCopy(frame));
}

int CPosClientSession::SendReplyAsWarning(const std::string& frame) {
  std::string logged = LoggedCopy(frame);
  for (size_t at = logged.find("Error"); at != std::string::npos; at = logged.find("Error", at + 7)) {
    logged.replace(at, 5, "Warning");
  }
  return SendLogged(frame, logged);
}

int CPosClientSession::SendLogged(const std::string& frame, const std::string& logged) {
  int sent = Send(frame);
  if (sent == SOCKET_ERROR)
    WriteLog(m_links.Logger(), "[%s] sent to %s ** FAILED ** ", logged.c_str(), m_clientId.c_str());
  else
    WriteLog(m_links.Logger(), "[%s] sent to %s", logged.c_str(), m_clientId.c_str());
  return sent;
}

int CPosClientSession::SendTransactionReply(const std::string& frame) {
  // A lane that has closed its end would still let the first send through; its reply has not
  // reached it, so it counts as undelivered.
  if (IsConnected() == 0) {
    WriteLog(m_links.Logger(), "[%s] sent to %s ** FAILED ** ", LoggedCopy(frame).c_str(), m_clientId.c_str());
    return SOCKET_ERROR;
  }
  return SendReply(frame);
}

// --- Opening and login ----------------------------------------------------------------------

LoginResult CPosClientSession::OpenConversation(std::string& nonce) {
  m_ownRecords.clear();
  char id[64];
  std::snprintf(id, sizeof(id), "%s:%04d", GetPeerAddress().c_str(), static_cast<int>(GetSocket()));
  m_clientId = id;

  if (IsServerShuttingDown()) {
    SendReply(ClearReply(POSREPLY_GOING_OFFLINE, "E", g_PosGoingOfflineText));
    return LOGIN_SHUTTING_DOWN;
  }
  WriteLog(m_links.Logger(), "Socket Connect from %s", m_clientId.c_str());

  // A challenge the lane could predict would let it log in without the challenge key, so a
  // failure to draw or encrypt it refuses the login.
  uint8_t challenge[kChallengeBytes] = {};
  if (!m_links.GenRandom(kChallengeBytes, challenge)) {
    WriteLog(m_links.Logger(), "Random Buffer Generator Failed!!!");
    SendReply(ClearReply(POSREPLY_CHALLENGE_FAILED, "E", g_PosChallengeFailedText));
    return LOGIN_BAD_CHALLENGE;
  }
  uint8_t expected[kChallengeBytes];
  std::memcpy(expected, challenge, kChallengeBytes);
  uint32_t length = kChallengeBytes;
  if (!m_links.EncryptClientChallenge(expected, &length, kChallengeBytes) || length != kChallengeBytes) {
    WriteLog(m_links.Logger(), "Encryption failed on Random Block!!!");
    SendReply(ClearReply(POSREPLY_CHALLENGE_FAILED, "E", g_PosChallengeFailedText));
    return LOGIN_BAD_CHALLENGE;
  }

  std::string greeting = g_PosGreetingText;
  greeting += m_links.GetPublicKeyString();
  greeting += RS;
  greeting += CHexConverter().BytesToHex(kChallengeBytes, challenge);
  greeting += US;
  SendReply(ClearReply(POSREPLY_OK, "S", greeting));

  LoginResult result = Login(expected, kChallengeBytes, nonce);
  if (result != LOGIN_VERIFIED) SendLoginFailure(result);
  return result;
}

void CPosClientSession::SendLoginFailure(LoginResult result) {
  switch (result) {
    case LOGIN_INCOMPLETE:
      SendReplyAsWarning(ClearReply(POSREPLY_LOGIN_FAILED, "E", g_PosLoginFailedText));
      break;
    case LOGIN_BAD_PASSWORD:
      SendReply(ClearReply(POSREPLY_PASSWORD_FAILED, "E", g_PosPasswordFailedText));
      break;
    case LOGIN_BAD_CHALLENGE:
      SendReply(ClearReply(POSREPLY_CHALLENGE_FAILED, "E", g_PosChallengeFailedText));
      break;
    case LOGIN_NO_NONCE:
      SendReply(ClearReply(POSREPLY_UPGRADE, "E", g_PosUpgradeText));
      break;
    case LOGIN_VERIFIED:
    case LOGIN_SHUTTING_DOWN:
      break;
  }
}

LoginResult CPosClientSession::Login(const uint8_t* challenge, uint32_t count, std::string& nonce) {
  std::string text;
  const uint32_t start = GetTickCount();
  if (IsConnected() == 0) return LOGIN_INCOMPLETE;
  for (;;) {
    if (TickElapsed(start, GetTickCount()) >= kLoginBudgetMs) return LOGIN_INCOMPLETE;
    char buffer[1024];
    int received = 0;
    if (WaitReadableOrShutdown(kTurnMs) == WAIT_SOCKET_READABLE) received = ReceiveNow(buffer, 1023);
    if (received > 0) {
      buffer[received] = '\0';
      text.append(buffer, std::strlen(buffer));
      const size_t etx = text.find(ETX);
      // A lane that has not logged in gets only a few KiB of our memory.
      if ((etx == std::string::npos ? text.size() : etx) > kMaxLoginTextBytes) return LOGIN_INCOMPLETE;
      if (etx != std::string::npos) break;
    }
    if (IsServerShuttingDown()) {
      SendReply(ClearReply(POSREPLY_GOING_OFFLINE, "E", g_PosGoingOfflineText));
      return LOGIN_SHUTTING_DOWN;
    }
    if (IsConnected() == 0) return LOGIN_INCOMPLETE;
  }

  std::string answer;
  if (!SpanBetween(text, RS, US, answer) || !CheckChallenge(answer, challenge, count)) return LOGIN_BAD_CHALLENGE;

  const bool haveNonce = SpanBetween(text, DC1, DC2, nonce);
  if (!haveNonce) nonce.clear();

  if (m_links.GetParamValue(PARAM_USE_CLIENT_SERVER_PASSWORD) == "Y") {
    const std::string password = m_links.GetParamValue(PARAM_CLIENT_SERVER_PASSWORD);
    const size_t etx = text.find(ETX);
    const size_t length = password.size();
    if (etx < length + 1 || text.compare(etx - length, length, password) != 0) return LOGIN_BAD_PASSWORD;
  }
  return haveNonce ? LOGIN_VERIFIED : LOGIN_NO_NONCE;
}

bool CPosClientSession::CheckChallenge(const std::string& answer, const uint8_t* expected, uint32_t count) {
  if (answer.size() > kMaxChallengeAnswer || answer.size() % 2 != 0) return false;
  if (answer.size() / 2 != count) return false;
  CHexConverter hex;
  for (uint32_t i = 0; i < count; ++i) {
    if (hex.HexPairToByte(answer[2 * i], answer[2 * i + 1]) != expected[i]) return false;
  }
  return true;
}

std::string CPosClientSession::VerifiedText(const std::string& nonce) {
  std::string encrypted;
  if (nonce.size() < kMaxNonceText && nonce.size() % 2 == 0) {
    CHexConverter hex;
    uint8_t buffer[kNonceCapacity] = {};
    const uint32_t count = static_cast<uint32_t>(nonce.size() / 2);
    for (uint32_t i = 0; i < count; ++i) buffer[i] = hex.HexPairToByte(nonce[2 * i], nonce[2 * i + 1]);
    uint32_t length = count;
    if (count > 0 && !m_links.EncryptClientChallenge(buffer, &length, kNonceCapacity))
      WriteLog(m_links.Logger(), "Encryption failed on Random Block!!!");
    encrypted = hex.BytesToHex(count, buffer);
  }
  std::string text = g_PosLoginVerifiedText;
  text += RS;
  text += encrypted;
  text += US;
  return text;
}

void CPosClientSession::OnConnect() {
  std::string nonce;
  if (OpenConversation(nonce) != LOGIN_VERIFIED) return;
  SendReply(ClearReply(POSREPLY_LOGIN_VERIFIED, "S", VerifiedText(nonce)));
  RunRequestLoop();
}

void CPosClientSession::OnTooManyConnections() {
  std::string nonce;
  if (OpenConversation(nonce) != LOGIN_VERIFIED) return;
  SendReply(ClearReply(POSREPLY_MAX_CONNECTIONS, "E", g_PosMaxConnectionsText));
}

// --- Request loop -----------------------------------------------------------------------------

void CPosClientSession::RenewIdleDeadline() { m_idleStart = GetTickCount(); }

bool CPosClientSession::IdleDeadlinePassed() const { return TickElapsed(m_idleStart, GetTickCount()) > kIdleLimitMs; }

bool CPosClientSession::AnyOwnRecordFinal() {
  m_links.GetByIds(m_ownQueueIds, m_ownRecords);
  for (const CRequest& record : m_ownRecords) {
    if (IsFinalStatus(record.m_nStatus)) return true;
  }
  return false;
}

int CPosClientSession::ReceiveTurn(char* buffer, int size) {
  const uint32_t start = GetTickCount();
  for (;;) {
    const int elapsed = static_cast<int>(TickElapsed(start, GetTickCount()));
    if (elapsed >= kTurnMs) return 0;
    const int waitMs = kTurnMs - elapsed;
    // Reset before looking: a change after the look still ends the wait below.
    m_recordsChanged.Reset();
    if (!m_ownQueueIds.empty() && AnyOwnRecordFinal()) {
      // Bytes the lane has already sent are taken first, as a turn that receives delivers nothing.
      if (m_ownQueueIds.size() < kMaxLaneRecordsUnderWay && WaitReadableOrShutdown(0) == WAIT_SOCKET_READABLE)
        return ReceiveNow(buffer, size);
      return 0;
    }
    if (m_ownQueueIds.size() >= kMaxLaneRecordsUnderWay) {
      if (!PauseUnlessShutdownOr(&m_recordsChanged, static_cast<uint32_t>(waitMs)) || IsServerShuttingDown()) return 0;
      continue;
    }
    CEvent* changed = m_ownQueueIds.empty() ? nullptr : &m_recordsChanged;
    const int waited = WaitReadableOrShutdownOr(changed, waitMs);
    if (waited == WAIT_SOCKET_READABLE) return ReceiveNow(buffer, size);
    if (waited == WAIT_SOCKET_OTHER_EVENT) continue;  // one of the own records changed: look again
    return 0;                                         // the turn is over, the server shuts down, or the wait failed
  }
}

void CPosClientSession::RunRequestLoop() {
  RenewIdleDeadline();
  std::string message;
  message.reserve(kMaxMessageBytes + 1);
  char buffer[1024];
  bool drain = false;
  for (;;) {
    const int received = ReceiveTurn(buffer, 1023);
    if (received > 0) {
      for (int i = 0; i < received; ++i) {
        const char byte = buffer[i];
        if (byte == ETX) {
          HandleRequest(std::string(message.c_str()));
          RenewIdleDeadline();
          message.clear();
        } else if (message.size() >= kMaxMessageBytes) {
          // A full buffer is handed on as it is; this byte is lost.
          HandleRequest(std::string(message.c_str()));
          RenewIdleDeadline();
          message.clear();
        } else {
          message.push_back(byte);
        }
      }
      if (IsConnected() == 0) {
        drain = true;
        break;
      }
    } else {
      if (received == SOCKET_ERROR) PauseUnlessShutdown(1);
      DeliverReplies();
      PurgeDelivered();
      if (IsConnected() == 0 || IdleDeadlinePassed()) {
        drain = true;
        break;
      }
    }
    if (IsServerShuttingDown()) {
      // A turn that received bytes delivered nothing; what is ready must not stay behind in the
      // queue, unanswered and, for approved money, unreversed.
      if (received > 0) {
        DeliverReplies();
        PurgeDelivered();
      }
      SendReply(ClearReply(POSREPLY_GOING_OFFLINE, "E", g_PosGoingOfflineText));
      break;
    }
  }
  if (drain) DrainBeforeClose();
  if (IsConnected() == 1) SendDisconnectNotice();
}

void CPosClientSession::HandleRequest(const std::string& message) {
  CRequest request;
  m_links.LoadRequest(request, message);
  request.m_strClientId = m_clientId;
  WriteLog(m_links.Logger(), "Request ->[%s] from %s", LoggedCopy(request.GetRequestText()).c_str(),
           request.GetClientId().c_str());

  if (request.m_nRequestState == REQSTATE_ERROR) {
    SendReply(m_links.BuildErrorResponse(request));
    return;
  }
  if (request.m_nRequestState == REQSTATE_ACCEPTED) {
    if (request.m_nTranCode == TRAN_NONE) {
      SendReply(ClearReply(POSREPLY_INVALID_REQUEST, "E", g_PosInvalidRequestText, request.m_strEnvelopeHeader));
      return;
    }
    SendReply(
        ClearReply(POSREPLY_OK, "S", FormatAcknowledgement(m_links.GetQueueCount()), request.m_strEnvelopeHeader));
  }
  request.m_nStatus = TRANSTATUS_NEW;
  m_links.AddToQueue(request);
  m_ownQueueIds.push_back(static_cast<uint32_t>(request.m_nQueueId));
  m_links.WatchRecord(request.m_nQueueId, &m_recordsChanged);
}

void CPosClientSession::DeliverReplies() {
  if (m_ownQueueIds.empty()) return;
  m_links.GetByIds(m_ownQueueIds, m_ownRecords);
  for (CRequest& record : m_ownRecords) {
    int sent = 0;
    switch (record.m_nStatus) {
      case TRANSTATUS_CANCELLED:
        record.m_nErrorCode = 1010;
        sent = SendReply(m_links.BuildErrorResponse(record));
        break;
      case TRANSTATUS_FAILED:
        record.m_nErrorCode = 4003;
        sent = SendReply(m_links.BuildErrorResponse(record));
        break;
      case TRANSTATUS_NOT_DISPATCHED:
        sent = SendReply(m_links.BuildErrorResponse(record));
        break;
      case TRANSTATUS_REPLY_READY: {
        sent = SendTransactionReply(record.GetResponseText());
        const bool approvedMoney = CRequest::IsFinancial(record.m_nTranCode) && record.m_HostData.bApproved;
        if ((approvedMoney && sent == SOCKET_ERROR) || m_links.ReplyEncryptionFailed(record))
          m_links.AddReversal(record, "UndeliverableToClient");
        else if (sent != SOCKET_ERROR && record.m_nPendingReversalId != 0)
          m_links.DropPendingReversal(record);
        break;
      }
      default:
        continue;  // still under way
    }
    record.m_nStatus = TRANSTATUS_FINISHED;
    m_links.UpdateInQueue(record.m_nQueueId, record);
  }
}

void CPosClientSession::PurgeDelivered() {
  if (m_ownQueueIds.empty()) return;
  m_links.GetByIds(m_ownQueueIds, m_ownRecords);
  for (const CRequest& record : m_ownRecords) {
    if (record.m_nStatus != TRANSTATUS_FINISHED) continue;
    m_links.RemoveFromQueue(record.m_nQueueId);
    for (auto it = m_ownQueueIds.begin(); it != m_ownQueueIds.end(); ++it) {
      if (*it == static_cast<uint32_t>(record.m_nQueueId)) {
        m_ownQueueIds.erase(it);
        break;
      }
    }
  }
}

bool CPosClientSession::DrainBeforeClose() {
  if (m_ownQueueIds.empty()) return true;
  const uint32_t start = GetTickCount();
  while (TickElapsed(start, GetTickCount()) < kDrainBudgetMs) {
    PauseUnlessShutdown(kDrainStepMs);
    DeliverReplies();
    PurgeDelivered();
    if (m_ownQueueIds.empty() || IsServerShuttingDown()) return true;
  }
  m_links.GetByIds(m_ownQueueIds, m_ownRecords);
  for (const CRequest& record : m_ownRecords) m_links.RemoveFromQueue(record.m_nQueueId);
  m_ownQueueIds.clear();
  return true;
}

void CPosClientSession::SendDisconnectNotice() {
  SendReply(ClearReply(POSREPLY_DISCONNECTING, "E", g_PosDisconnectingText));
}
