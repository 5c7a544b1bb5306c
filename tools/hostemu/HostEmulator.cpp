/*
 * Answers gift-card messages from balances held in memory. Process reads and checks a message,
 * chooses a response code under m_lock, lets ApplyLocked or ReverseLocked move the balance, then
 * builds the reply and records the exchange before letting go of the lock. ApplyLocked stores what
 * it did in m_originals, which is where ReverseLocked looks for something to undo. The methods
 * ending in Locked expect the caller to hold m_lock; the setters and queries take it themselves,
 * and as std::mutex is not recursive they must not be called while it is held.
 */
#include "tools/hostemu/HostEmulator.h"

#include <chrono>
#include <cstdio>

namespace hostemu {
namespace {

// What a message type does to the card's balance.
enum class EMove { Credit, Debit, PartialDebit, TakeAll, Inquiry, Unknown };

// "0704" is not listed and would give Unknown, but Process sends reversals to ReverseLocked before
// this is asked.
EMove MoveOf(const std::string& messageType) {
  if (messageType == "0100") return EMove::Credit;        // Issue
  if (messageType == "0300") return EMove::Credit;        // Return, Reload
  if (messageType == "0800") return EMove::Credit;        // VoidSale
  if (messageType == "0200") return EMove::Debit;         // Sale
  if (messageType == "0802") return EMove::Debit;         // VoidIssue
  if (messageType == "0801") return EMove::Debit;         // VoidReturn, VoidReload
  if (messageType == "0202") return EMove::PartialDebit;  // NoNSFSale
  if (messageType == "0600") return EMove::TakeAll;       // CashOut
  if (messageType == "0400") return EMove::Inquiry;       // Balance
  return EMove::Unknown;
}

// The limit of 15 digits keeps std::stoll in ApplyLocked within int64_t, and refusing empty text
// keeps it from throwing.
bool AllDigits(const std::string& text) {
  if (text.empty() || text.size() > 15) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Pads to two digits, so 1 becomes "01"; a code above 99 keeps all its digits.
std::string Code2(int code) {
  char text[16];
  std::snprintf(text, sizeof(text), "%02d", code);
  return text;
}

}  // namespace

CHostEmulator::CHostEmulator(int64_t startBalance) : m_startBalance(startBalance) {}

// Lifts both the standing and the counted decline; the strict format, merchant id and currency
// settings stay.
void CHostEmulator::Approve() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_standingDecline = -1;
  m_nextDeclineCount = 0;
}

// A negative code means no standing decline. A count left over from DeclineNext is kept and is
// used up first.
void CHostEmulator::Decline(int code) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_standingDecline = code;
}

// A second call replaces the code and count of the first, it does not add to them.
void CHostEmulator::DeclineNext(int code, int count) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_nextDeclineCode = code;
  m_nextDeclineCount = count;
}

void CHostEmulator::SetStrictFormat(bool strict) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_strict = strict;
}

// Messages are numbered from 1 within the present record, so the numbers start over after
// ClearRecord.
std::vector<std::string> CHostEmulator::Problems() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<std::string> problems;
  for (size_t i = 0; i < m_exchanges.size(); ++i)
    for (const std::string& text : m_exchanges[i].problems)
      problems.push_back("message " + std::to_string(i + 1) + " (" + m_exchanges[i].parsed.messageType + "): " + text);
  return problems;
}

void CHostEmulator::SetMerchantId(const std::string& merchantId) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_merchantId = merchantId;
}

void CHostEmulator::SetIssueCurrency(const std::string& isoNumeric, const std::string& exchangeRate) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_issueCurrency = isoNumeric;
  m_exchangeRate = exchangeRate;
}

// Reaches only cards without an entry in m_balances; a card that was touched or set keeps its
// balance.
void CHostEmulator::SetStartBalance(int64_t minorUnits) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_startBalance = minorUnits;
}

// The account must be the same text CardKey gives, or messages will not find it. Earlier originals
// stay reversible: after a sale of 200, setting 5000 and reversing the sale gives 5200.
void CHostEmulator::SetBalance(const std::string& account, int64_t minorUnits) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_balances[account] = minorUnits;
}

int64_t CHostEmulator::Balance(const std::string& account) const {
  std::lock_guard<std::mutex> lock(m_lock);
  // Looks up without BalanceLocked, which would create the entry and so tie the card to the
  // present start balance.
  auto found = m_balances.find(account);
  return found == m_balances.end() ? m_startBalance : found->second;
}

std::vector<CHostExchange> CHostEmulator::Exchanges() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_exchanges;
}

size_t CHostEmulator::MessageCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_exchanges.size();
}

size_t CHostEmulator::CountOfType(const std::string& messageType) const {
  std::lock_guard<std::mutex> lock(m_lock);
  size_t count = 0;
  for (const CHostExchange& exchange : m_exchanges)
    if (exchange.parsed.messageType == messageType) ++count;
  return count;
}

// Counts the record, so ClearRecord sets the wait back. The lock is released while waiting, which
// lets Process go on, and a count already reached returns at once.
bool CHostEmulator::WaitForMessages(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_processed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_exchanges.size() >= count; });
}

void CHostEmulator::ClearRecord() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_exchanges.clear();
}

int64_t& CHostEmulator::BalanceLocked(const std::string& card) {
  auto found = m_balances.find(card);
  // The first touch fixes the start balance for this card. The reference handed out stays valid
  // when other cards are added, as std::map does not move its elements.
  if (found == m_balances.end()) found = m_balances.emplace(card, m_startBalance).first;
  return found->second;
}

std::string CHostEmulator::Process(const std::string& hostMessage) {
  // Reading and checking depend on the text alone, so they are done before the lock is taken.
  CHostMessage message = ReadHostMessage(hostMessage);
  std::vector<std::string> problems = CheckHostMessage(hostMessage);
  std::lock_guard<std::mutex> lock(m_lock);
  std::string card = message.CardKey();
  int64_t before = card.empty() ? 0 : BalanceLocked(card);
  // Equal to before unless a balance is moved below, so a refused message reports an unchanged
  // balance.
  int64_t after = before;
  bool reversal = message.messageType == "0704";
  int code = kApproved;
  // The first test that applies decides the code. Reversals come ahead of both declines, so they
  // neither meet nor use up a decline, and a message refused for its format or merchant does not
  // use one up either.
  if (!message.valid || card.empty() || (m_strict && !problems.empty())) {
    code = kInvalidFormat;
  } else if (!m_merchantId.empty() && message.merchantId != m_merchantId) {
    code = kInvalidMerchant;
  } else if (reversal) {
    code = ReverseLocked(message, &before, &after);
  } else if (m_nextDeclineCount > 0) {
    --m_nextDeclineCount;
    code = m_nextDeclineCode;
  } else if (m_standingDecline >= 0) {
    code = m_standingDecline;
  } else {
    code = ApplyLocked(message, &before, &after);
  }
  CHostExchange exchange;
  exchange.message = hostMessage;
  exchange.parsed = message;
  exchange.responseCode = code;
  exchange.reversal = reversal;
  exchange.balanceAfter = after;
  exchange.problems = std::move(problems);
  exchange.reply = ReplyLocked(message, code, before, after);
  // Copied before the exchange is moved into the record, after which its reply can no longer be
  // relied on.
  std::string reply = exchange.reply;
  m_exchanges.push_back(std::move(exchange));
  // Wakes all waiters because they may be waiting for different counts.
  m_processed.notify_all();
  return reply;
}

// Every refusal returns before the balance and m_originals are changed.
int CHostEmulator::ApplyLocked(const CHostMessage& message, int64_t* before, int64_t* after) {
  EMove move = MoveOf(message.messageType);
  if (move == EMove::Unknown) return kInvalidTranCode;
  bool needsAmount = move == EMove::Credit || move == EMove::Debit || move == EMove::PartialDebit;
  if (needsAmount && !AllDigits(message.amount)) return kInvalidAmount;
  int64_t amount = needsAmount ? std::stoll(message.amount) : 0;
  int64_t& balance = BalanceLocked(message.CardKey());
  *before = balance;
  int64_t delta = 0;
  switch (move) {
    case EMove::Credit:
      delta = amount;
      break;
    case EMove::Debit:
      // An amount equal to the balance is allowed and leaves 0.
      if (amount > balance) return kInsufficientFunds;
      delta = -amount;
      break;
    case EMove::PartialDebit:
      // Takes no more than there is: 3000 asked of a balance of 2000 gives a delta of -2000 and is
      // still approved.
      delta = -(amount < balance ? amount : balance);
      break;
    case EMove::TakeAll:
      delta = -balance;
      break;
    default:
      break;
  }
  balance += delta;
  *after = balance;
  // An inquiry moves nothing, so it leaves no original for a reversal to find.
  if (move != EMove::Inquiry) {
    // Keeps the delta and not just the amount, since the two differ for a partial debit or a
    // cash-out and a reversal has to give back what was really taken.
    m_originals.push_back(
        COriginal{message.CardKey(), message.amount, message.time, message.date, message.messageType, delta, false});
  }
  return kApproved;
}

int CHostEmulator::ReverseLocked(const CHostMessage& message, int64_t* before, int64_t* after) {
  // The latest original of the same card, amount, time and date (and type when F6 names one).
  for (auto it = m_originals.rbegin(); it != m_originals.rend(); ++it) {
    // The fields are compared as text, so "0500" and "500" are different amounts.
    if (it->card != message.CardKey() || it->amount != message.amount || it->time != message.time ||
        it->date != message.date)
      continue;
    if (!message.reversedType.empty() && it->messageType != message.reversedType) continue;
    // The search ends at the latest match even when it is already reversed, so repeating a
    // reversal cannot undo an older original with the same fields.
    if (it->reversed) return kAlreadyReversed;
    int64_t& balance = BalanceLocked(it->card);
    *before = balance;
    // Undoes the stored move: after a sale of 1500 from 10000, 8500 - (-1500) gives 10000 again.
    balance -= it->delta;
    *after = balance;
    it->reversed = true;
    return kApproved;
  }
  return kNoPreviousTransaction;
}

// Each field is the separator, a two-character id and the value, with no separator at the end.
// Needs the lock because an approval advances m_authCounter.
std::string CHostEmulator::ReplyLocked(const CHostMessage& message, int code, int64_t before, int64_t after) {
  const char fs = kFieldSeparator;
  std::string reply = "SV." + message.merchantId;
  // The id is made a std::string first; adding the char to a plain literal would move a pointer
  // instead of joining text.
  reply += fs + std::string("40") + message.messageType;
  reply += fs + std::string("39") + Code2(code);
  if (!message.time.empty()) reply += fs + std::string("12") + message.time;
  if (!message.date.empty()) reply += fs + std::string("13") + message.date;
  if (code == kApproved) {
    char auth[16];
    // The first approval gets "000001"; the remainder keeps the code at six digits, so "999999" is
    // followed by "000000".
    std::snprintf(auth, sizeof(auth), "%06u", (++m_authCounter) % 1000000u);
    reply += fs + std::string("38") + auth;
    reply += fs + std::string("70") + message.CardKey();
  }
  // Refusals carry the balances as well, with 75 and 76 equal, except when the format was invalid
  // or the card is unknown.
  if (!message.CardKey().empty() && code != kInvalidFormat) {
    reply += fs + std::string("75") + std::to_string(before);
    reply += fs + std::string("76") + std::to_string(after);
  }
  // Nothing is converted: 80 and 81 repeat the figures of 75 and 76, and the rate is the text
  // given to SetIssueCurrency.
  if (code == kApproved && !m_issueCurrency.empty()) {
    reply += fs + std::string("BC") + m_issueCurrency;
    reply += fs + std::string("80") + std::to_string(before);
    reply += fs + std::string("81") + std::to_string(after);
    reply += fs + std::string("E9") + m_exchangeRate;
  }
  return reply;
}

}  // namespace hostemu
