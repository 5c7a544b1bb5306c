// A ValueLink gift-card host for tests and simulators. Process takes one host message as the
// server sends it and returns the host's reply: FS-separated fields with the response code (39),
// and for an approval the authorisation code (38), the account (70) and the balance after (76),
// with the balance before (75) where the amount taken is told by the difference (NoNSFSale,
// CashOut). Every card has a balance (the start balance until the card is first touched) that the
// messages move as a host would, so a doubled charge or a missing reversal shows as a wrong
// balance. Every message is recorded with its reply, reversals included.
//
// Reversals ("0704") undo the latest original of the same card, amount, time and date (and
// message type, from F6) exactly once; a second reversal of it changes nothing and is answered
// 34, a reversal without an approved original is answered 33.
//
// Thread-safe: one lock guards the balances, the scenario and the record.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/hostemu/HostMessageReader.h"

namespace hostemu {

// Response codes the emulator gives on its own.
inline constexpr int kApproved = 0;
inline constexpr int kInsufficientFunds = 1;
inline constexpr int kInvalidTranCode = 6;
inline constexpr int kInvalidMerchant = 7;
inline constexpr int kInvalidFormat = 12;
inline constexpr int kInvalidAmount = 18;
inline constexpr int kNoPreviousTransaction = 33;
inline constexpr int kAlreadyReversed = 34;

// One message the host got and what it answered.
struct CHostExchange {
  std::string message;  // as received
  CHostMessage parsed;
  std::string reply;
  int responseCode = 0;
  bool reversal = false;
  int64_t balanceAfter = 0;           // of the message's card
  std::vector<std::string> problems;  // departures from the message layout (CheckHostMessage)
};

class CHostEmulator {
public:
  explicit CHostEmulator(int64_t startBalance = 10000);
  CHostEmulator(const CHostEmulator&) = delete;
  CHostEmulator& operator=(const CHostEmulator&) = delete;

  // One host message -> the reply text.
  std::string Process(const std::string& hostMessage);

  // Scenario. Approve: every message is answered on its merits (the default). Decline: every
  // message but a reversal is declined with the code until Approve. DeclineNext: the next `count`
  // messages (reversals excepted) are declined with the code, before any standing decline.
  void Approve();
  void Decline(int code);
  void DeclineNext(int code, int count = 1);
  // Strict: a message that departs from the layout is answered 12 (it is recorded with its
  // problems either way).
  void SetStrictFormat(bool strict);
  // Only messages for this merchant id are served; others get 07. Empty: any merchant.
  void SetMerchantId(const std::string& merchantId);
  // Adds the issue-currency fields (BC, 80, 81, E9) to approved replies; an empty code stops it.
  void SetIssueCurrency(const std::string& isoNumeric, const std::string& exchangeRate);

  // Balances in minor units. A card never seen holds the start balance.
  void SetStartBalance(int64_t minorUnits);
  void SetBalance(const std::string& account, int64_t minorUnits);
  int64_t Balance(const std::string& account) const;

  // The record of every message, oldest first.
  std::vector<CHostExchange> Exchanges() const;
  size_t MessageCount() const;
  // Messages of one message type (e.g. "0704" for reversals).
  size_t CountOfType(const std::string& messageType) const;
  // Every recorded layout problem as "message N (type): text".
  std::vector<std::string> Problems() const;
  // Waits until at least `count` messages were processed; false when the time ran out.
  bool WaitForMessages(size_t count, int timeoutMs) const;
  // Forgets the record (balances, the originals that reversals look for and the scenario stay).
  void ClearRecord();

private:
  struct COriginal {
    std::string card, amount, time, date, messageType;
    int64_t delta = 0;  // what the original did to the balance
    bool reversed = false;
  };

  int64_t& BalanceLocked(const std::string& card);
  int ApplyLocked(const CHostMessage& message, int64_t* before, int64_t* after);
  int ReverseLocked(const CHostMessage& message, int64_t* before, int64_t* after);
  std::string ReplyLocked(const CHostMessage& message, int code, int64_t before, int64_t after);

  mutable std::mutex m_lock;
  mutable std::condition_variable m_processed;
  int64_t m_startBalance;
  std::map<std::string, int64_t> m_balances;
  std::vector<COriginal> m_originals;
  std::vector<CHostExchange> m_exchanges;
  int m_standingDecline = -1;
  int m_nextDeclineCode = 0;
  int m_nextDeclineCount = 0;
  std::string m_merchantId;
  bool m_strict = false;
  std::string m_issueCurrency;
  std::string m_exchangeRate;
  uint32_t m_authCounter = 0;
};

}  // namespace hostemu
