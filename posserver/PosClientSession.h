// CPosClientSession: one lane connection, served on its own connection thread. It greets the
// lane with the server's public key and a random challenge, checks the lane's answer, nonce and
// (when the merchant asks for it) the client/server password, and then runs the request loop:
// each ETX-ended message is unwrapped into a transaction record, logged with its card data
// masked, answered at once (error, refusal or "Queued" acknowledgement) and queued; on quiet
// turns the session sends the replies of its finished records, and reverses an approved
// financial transaction whose reply cannot reach the lane.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "engine/Request.h"
#include "platform/Event.h"
#include "posserver/SessionLinks.h"
#include "posserver/SocketServer.h"

// The result of CPosClientSession::Login.
enum LoginResult : int {
  LOGIN_VERIFIED = 0,
  LOGIN_INCOMPLETE = 1,     // the lane went away, sent too much, or 30 s passed without ETX
  LOGIN_BAD_PASSWORD = 2,   // the client/server password is required and does not match
  LOGIN_BAD_CHALLENGE = 3,  // the challenge answer is missing or wrong
  LOGIN_NO_NONCE = 4,       // the lane sent no nonce
  LOGIN_SHUTTING_DOWN = 5,  // the server is shutting down (2003 already sent)
};

// Reply codes and texts of the conversation.
inline constexpr char g_PosGreetingText[] = "CONNECTED to QVT_IP! -- Password ?";
inline constexpr char g_PosLoginVerifiedText[] = "Login Verified.";
inline constexpr char g_PosGoingOfflineText[] = "System going off line - please try again later...";
inline constexpr char g_PosMaxConnectionsText[] = "REFUSED - Max Connections (Failed)";
inline constexpr char g_PosLoginFailedText[] = "Login Failed! -- Disconnecting.";
inline constexpr char g_PosPasswordFailedText[] = "Password Failed!(Client/Server) -- Disconnecting.";
inline constexpr char g_PosChallengeFailedText[] = "Password Failed!(Challenge/Response) -- Disconnecting.";
inline constexpr char g_PosUpgradeText[] = "Requires QVTClientX Upgrade to 3.xx or Above. - Failed! -- Disconnecting.";
inline constexpr char g_PosInvalidRequestText[] = "Invalid Request.";
inline constexpr char g_PosDisconnectingText[] = "****Disconnecting****";

enum : int {
  POSREPLY_OK = 0,
  POSREPLY_LOGIN_VERIFIED = 2000,
  POSREPLY_LOGIN_FAILED = 2002,
  POSREPLY_GOING_OFFLINE = 2003,
  POSREPLY_DISCONNECTING = 2004,
  POSREPLY_MAX_CONNECTIONS = 2006,
  POSREPLY_INVALID_REQUEST = 2007,
  POSREPLY_PASSWORD_FAILED = 2009,
  POSREPLY_CHALLENGE_FAILED = 2010,
  POSREPLY_UPGRADE = 2020,
};

// The longest login text a lane may send before its ETX.
inline constexpr size_t kMaxLoginTextBytes = 4096;
// The request loop's message buffer: at most this many bytes of message.
inline constexpr size_t kMaxMessageBytes = 32767;
// A lane with this many of its records under way is not read from again until one of them is
// final: what it sends meanwhile waits in the connection, so a lane that never pauses cannot
// fill the transaction queue.
inline constexpr size_t kMaxLaneRecordsUnderWay = 64;

class CPosClientSession : public CSocketConnection {
public:
  explicit CPosClientSession(CSessionLinks& links);
  ~CPosClientSession() override;

  void OnConnect() override;
  void OnTooManyConnections() override;

  LoginResult Login(const uint8_t* challenge, uint32_t count, std::string& nonce);
  static bool CheckChallenge(const std::string& answer, const uint8_t* expected, uint32_t count);

  int SendReply(const std::string& frame);
  int SendReplyAsWarning(const std::string& frame);
  // Sends the frame and logs the given (masked) copy of it with the outcome.
  int SendLogged(const std::string& frame, const std::string& logged);

  void HandleRequest(const std::string& message);
  void DeliverReplies();
  void PurgeDelivered();
  bool DrainBeforeClose();
  void SendDisconnectNotice();

  const std::string& GetClientId() const { return m_clientId; }
  const std::vector<uint32_t>& GetOwnQueueIds() const { return m_ownQueueIds; }

  // "Queued:045:nnn" with the number of records queued before this one.
  static std::string FormatAcknowledgement(int queuedBefore);

private:
  // Client id, shut-down check, greeting, login; sends the failure replies itself.
  LoginResult OpenConversation(std::string& nonce);
  void RunRequestLoop();
  // One quiet-turn receive: up to 1 s, ended early when a record of this session is final or
  // the server shuts down. Bytes received, 0 for nothing, SOCKET_ERROR on an error. While its
  // records are under way the session sleeps until the queue reports a change to one of them.
  int ReceiveTurn(char* buffer, int size);
  bool AnyOwnRecordFinal();
  // A transaction reply: a lane that has already closed its end counts as a failed send.
  int SendTransactionReply(const std::string& frame);
  std::string ClearReply(int code, const char* statusLetter, const std::string& text,
                         const std::string& userTrace = std::string());
  void SendLoginFailure(LoginResult result);
  std::string VerifiedText(const std::string& nonce);
  void RenewIdleDeadline();
  bool IdleDeadlinePassed() const;

  CSessionLinks& m_links;
  std::string m_clientId;
  uint32_t m_idleStart = 0;  // tick of the last complete message
  std::list<CRequest> m_ownRecords;
  std::vector<uint32_t> m_ownQueueIds;
  // Set by the queue whenever one of the own records is updated or removed.
  platform::CEvent m_recordsChanged{true};
};
