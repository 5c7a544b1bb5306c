// CSessionLinks: what a lane session uses of the rest of the server. The crypto service draws the
// challenge, gives the public key text and encrypts challenges; the merchant parameters say
// whether the client/server password is required; the transaction record unwraps a request and
// builds error replies; the transaction queue takes the session's records and gives them back;
// AddReversal reverses a reply that could not be delivered, DropPendingReversal lets go of the
// stored reversal of one that was; the session logs to Logger. The server's own links are the
// program's services (GetServerLinks); tests hand a session their own.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "engine/Request.h"

class CLogWriter;
namespace platform {
class CEvent;
}

class CSessionLinks {
public:
  virtual ~CSessionLinks() = default;

  // Crypto service.
  virtual bool GenRandom(uint32_t count, uint8_t* buffer) = 0;
  // DC1, the public exchange key blob in upper-case hex, DC2.
  virtual std::string GetPublicKeyString() = 0;
  // RC4 under the lane challenge key, in place, from the start of the key stream.
  virtual bool EncryptClientChallenge(uint8_t* buffer, uint32_t* length, uint32_t capacity) = 0;

  // The value of a merchant parameter, from a fresh copy of the current set.
  virtual std::string GetParamValue(unsigned number) = 0;

  // The whole CmdResponse document (origin "Server") of a code, status letter, text and trace.
  virtual std::string BuildCmdResponse(int code, const std::string& statusLetter, const std::string& text,
                                       const std::string& userTrace) = 0;

  // Transaction record: unwrap, decrypt, parse and validate one message (without its ETX).
  virtual void LoadRequest(CRequest& request, const std::string& message) = 0;
  // The framed clear error reply for the record's error code (request state becomes 2).
  virtual std::string BuildErrorResponse(CRequest& request) = 0;
  // True when the host approved a financial transaction whose reply could not be encrypted, so
  // the lane was told "error" while the money moved.
  virtual bool ReplyEncryptionFailed(const CRequest& request) = 0;

  // Transaction queue (g_TranQueue).
  virtual int GetQueueCount() = 0;
  // Stamps the queue id into the record and queues a copy.
  virtual void AddToQueue(CRequest& request) = 0;
  virtual void GetByIds(const std::vector<uint32_t>& ids, std::list<CRequest>& records) = 0;
  virtual bool UpdateInQueue(int queueId, const CRequest& request) = 0;
  virtual bool RemoveFromQueue(int queueId) = 0;
  // The manual-reset event is set whenever the queued record with the id is updated or removed,
  // until UnwatchRecords(event) (CTranQueue::Watch).
  virtual void WatchRecord(int queueId, platform::CEvent* event) = 0;
  virtual void UnwatchRecords(platform::CEvent* event) = 0;

  // Queues a reversal of a copy of the transaction (converting its pending row when it has one).
  virtual void AddReversal(const CRequest& request, const std::string& reason) = 0;
  // The record's approved reply reached the lane: its pending reversal row is deleted and the
  // id cleared (nothing when the id is 0).
  virtual void DropPendingReversal(CRequest& request) = 0;

  // The log the session writes its lines to: the program's logger unless a test says otherwise.
  virtual CLogWriter* Logger();
};

// The program's services: the crypto service, the parameter store, the record's own
// operations, g_TranQueue and AddReversal.
CSessionLinks& GetServerLinks();
