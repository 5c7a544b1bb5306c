// Stand-ins for the services a lane session uses, so the session's own rules can be tested over
// real sockets without a key container: a fixed challenge under an XOR "cipher", parameters from
// a map, a plain-text CmdResponse, a request envelope whose payload is clear key=value text, and
// an in-memory queue that the test works like the host side would.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "core/TextHelpers.h"
#include "platform/Event.h"
#include "posserver/SessionLinks.h"
#include "tests/posserver/TestLane.h"

namespace fakelinks {

inline constexpr uint8_t kCipherByte = 0x5A;
// A raw host reply that marks a record whose reply could not be encrypted.
inline constexpr char kReplyNotEncrypted[] = "reply-not-encrypted";

class CFakeLinks : public CSessionLinks {
public:
  bool failRandom = false;
  bool failEncrypt = false;
  std::map<unsigned, std::string> params;
  // Where the session logs; the program's logger when null. Set before the server starts.
  CLogWriter* logger = nullptr;

  CLogWriter* Logger() override { return logger != nullptr ? logger : GetLogger(); }

  bool GenRandom(uint32_t count, uint8_t* buffer) override {
    if (failRandom) return false;
    for (uint32_t i = 0; i < count; ++i) buffer[i] = static_cast<uint8_t>(0xA0 + i);
    return true;
  }
  std::string GetPublicKeyString() override { return std::string(1, DC1) + "0602ABCD" + std::string(1, DC2); }
  bool EncryptClientChallenge(uint8_t* buffer, uint32_t* length, uint32_t capacity) override {
    if (failEncrypt || *length > capacity) return false;
    for (uint32_t i = 0; i < *length; ++i) buffer[i] ^= kCipherByte;
    return true;
  }
  std::string GetParamValue(unsigned number) override {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = params.find(number);
    return it == params.end() ? std::string() : it->second;
  }
  void SetParam(unsigned number, const std::string& value) {
    std::lock_guard<std::mutex> guard(m_lock);
    params[number] = value;
  }

  std::string BuildCmdResponse(int code, const std::string& statusLetter, const std::string& text,
                               const std::string& userTrace) override {
    char head[32];
    std::snprintf(head, sizeof(head), "%06d|%s|", code, statusLetter.c_str());
    return head + text + "|" + userTrace;
  }

  // header FS type ... STX payload; type '2' carries clear key=value pairs, 'A' is a cancel
  // marker, anything else is refused with 4010. TranCode Sale 62, Balance 68, Zero 0.
  // Called at the start of every LoadRequest, on the session's thread (a test holds it there).
  std::function<void()> onLoad;

  void LoadRequest(CRequest& request, const std::string& message) override {
    if (onLoad) onLoad();
    request.m_strRequest = message;
    request.m_nRequestState = REQSTATE_ERROR;
    request.m_nErrorCode = 4010;
    size_t fs = message.find(FS);
    size_t stx = message.find(STX);
    if (fs == std::string::npos || stx == std::string::npos || fs + 1 >= message.size()) {
      request.m_strEnvelopeHeader = message;
      return;
    }
    request.m_strEnvelopeHeader = message.substr(0, fs);
    const char type = message[fs + 1];
    if (type == 'A') {
      request.m_nRequestState = REQSTATE_CANCEL;
      return;
    }
    if (type != '2') return;
    request.m_nRequestState = REQSTATE_ACCEPTED;
    request.m_strRequest = message.substr(stx + 1);
    if (request.m_strRequest.find("TranCode=Sale") != std::string::npos) request.m_nTranCode = TRAN_SALE;
    if (request.m_strRequest.find("TranCode=Balance") != std::string::npos) request.m_nTranCode = TRAN_BALANCE;
  }
  std::string BuildErrorResponse(CRequest& request) override {
    request.m_nRequestState = REQSTATE_ERROR;
    std::string text = request.m_nErrorCode == 4003 ? request.m_HostData.strTransportErrorText : "error";
    request.m_strResponse =
        BuildReplyFrame(BuildCmdResponse(request.m_nErrorCode, "E", text, request.m_strEnvelopeHeader), false);
    return request.m_strResponse;
  }
  bool ReplyEncryptionFailed(const CRequest& request) override {
    return request.m_HostData.strRawHostReply == kReplyNotEncrypted && request.m_HostData.bApproved &&
           CRequest::IsFinancial(request.m_nTranCode);
  }

  int GetQueueCount() override {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_queue.size());
  }
  void AddToQueue(CRequest& request) override {
    std::lock_guard<std::mutex> guard(m_lock);
    request.m_nQueueId = ++m_lastId;
    m_queue.push_back(request);
    m_maxQueued = std::max(m_maxQueued, m_queue.size());
    m_changed.notify_all();
  }
  void GetByIds(const std::vector<uint32_t>& ids, std::list<CRequest>& records) override {
    std::lock_guard<std::mutex> guard(m_lock);
    records.clear();
    for (const CRequest& r : m_queue) {
      for (uint32_t id : ids) {
        if (static_cast<uint32_t>(r.m_nQueueId) == id) {
          records.push_back(r);
          break;
        }
      }
      if (records.size() == ids.size()) break;
    }
  }
  bool UpdateInQueue(int queueId, const CRequest& request) override {
    std::lock_guard<std::mutex> guard(m_lock);
    for (CRequest& r : m_queue) {
      if (r.m_nQueueId == queueId) {
        r = request;
        NotifyLocked(queueId);
        m_changed.notify_all();
        return true;
      }
    }
    return false;
  }
  bool RemoveFromQueue(int queueId) override {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
      if (it->m_nQueueId == queueId) {
        m_queue.erase(it);
        NotifyLocked(queueId);
        m_changed.notify_all();
        return true;
      }
    }
    return false;
  }
  void WatchRecord(int queueId, platform::CEvent* event) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_watches[queueId] = event;
  }
  void UnwatchRecords(platform::CEvent* event) override {
    std::lock_guard<std::mutex> guard(m_lock);
    std::erase_if(m_watches, [event](const auto& watch) { return watch.second == event; });
  }
  void AddReversal(const CRequest& request, const std::string& reason) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_reversals.push_back(request);
    m_reasons.push_back(reason);
    m_changed.notify_all();
  }
  void DropPendingReversal(CRequest& request) override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (request.m_nPendingReversalId != 0) m_droppedPending.push_back(request.m_nPendingReversalId);
    request.m_nPendingReversalId = 0;
    m_changed.notify_all();
  }

  // --- the test's side ---

  // Waits until the predicate holds over the queue (and reversals); false after the time-out.
  bool WaitFor(const std::function<bool(const std::list<CRequest>&)>& predicate) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(testlane::kWaitMs), [&] { return predicate(m_queue); });
  }
  // Waits for a queued record with the status and returns a copy of the first one.
  bool WaitForStatus(int status, CRequest& out) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(testlane::kWaitMs), [&] {
      for (const CRequest& r : m_queue) {
        if (r.m_nStatus == status) {
          out = r;
          return true;
        }
      }
      return false;
    });
  }
  // Plays the host side: changes a queued record.
  void Complete(int queueId, const std::function<void(CRequest&)>& change) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (CRequest& r : m_queue) {
      if (r.m_nQueueId == queueId) change(r);
    }
    NotifyLocked(queueId);
    m_changed.notify_all();
  }
  bool WaitForReversals(size_t count) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(testlane::kWaitMs),
                              [&] { return m_reversals.size() >= count; });
  }
  // The pending reversal ids the session dropped, in order.
  std::vector<uint64_t> DroppedPending() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_droppedPending;
  }
  std::vector<std::string> Reasons() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reasons;
  }
  std::list<CRequest> Queue() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queue;
  }
  // The most records the queue held at once, and how many were ever added.
  size_t MaxQueued() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_maxQueued;
  }
  int TotalAdded() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastId;
  }

private:
  // Like the real queue, a change to a watched record sets its owner's event.
  void NotifyLocked(int queueId) {
    const auto it = m_watches.find(queueId);
    if (it != m_watches.end()) it->second->Set();
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<int, platform::CEvent*> m_watches;
  std::list<CRequest> m_queue;
  int m_lastId = 0;
  size_t m_maxQueued = 0;
  std::vector<CRequest> m_reversals;
  std::vector<std::string> m_reasons;
  std::vector<uint64_t> m_droppedPending;
};

}  // namespace fakelinks
