/*
 * Cuts a host message at its FS bytes into coded fields and lists how it departs from the expected
 * layout. ReadHostMessage keeps the fields in order and copies the first value of each code it
 * knows into a named member. CheckHostMessage builds on that result: it walks the sequence of
 * codes, then tests the values, and collects a text per finding rather than stopping at the first.
 * Only a missing prefix ends the check early. No state is kept between calls.
 */
#include "tools/hostemu/HostMessageReader.h"

#include <cstdlib>

namespace hostemu {
namespace {

// CheckHostMessage tests lengths with this before it calls Number, so the fixed positions that
// Number cuts out are known to exist.
bool Digits(const std::string& text, size_t minLength, size_t maxLength) {
  if (text.size() < minLength || text.size() > maxLength) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// An empty text passes, so the caller tests for that itself.
bool LettersAndDigits(const std::string& text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

int Number(const std::string& text, size_t at, size_t length) { return std::atoi(text.substr(at, length).c_str()); }

bool KnownType(const std::string& type) {
  for (const char* known : {"0100", "0802", "0200", "0300", "0800", "0801", "0400", "0202", "0600", "0704"})
    if (type == known) return true;
  return false;
}

}  // namespace

// Skips leading start characters, then copies up to the first separator: ";6010=2512?" and
// "%B6010^X" both give "6010". Without a separator the whole rest is returned.
std::string AccountFromTrack(const std::string& track2) {
  std::string account;
  size_t start = 0;
  while (start < track2.size() && (track2[start] == ';' || track2[start] == '%' || track2[start] == 'B')) ++start;
  for (size_t i = start; i < track2.size(); ++i) {
    char c = track2[i];
    if (c == '=' || c == '^' || c == 'D' || c == '?') break;
    account += c;
  }
  return account;
}

// A keyed account wins; the track is cut only when field 70 is absent or empty.
std::string CHostMessage::CardKey() const { return account.empty() ? AccountFromTrack(track2) : account; }

std::string CHostMessage::Field(const std::string& code) const {
  for (const auto& [fieldCode, value] : fields)
    if (fieldCode == code) return value;
  return {};
}

// Tells an absent field from one that is present with an empty value; Field returns "" for both.
bool CHostMessage::HasField(const std::string& code) const {
  for (const auto& field : fields)
    if (field.first == code) return true;
  return false;
}

CHostMessage ReadHostMessage(const std::string& message) {
  CHostMessage parsed;
  std::vector<std::string> parts;
  std::string current;
  for (char c : message) {
    if (c == kFieldSeparator) {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The last field has no FS after it, so it is added here. A message that ends with FS therefore
  // gets an empty last part, which CheckHostMessage relies on.
  parts.push_back(current);
  // Without the prefix the result keeps its defaults: not valid, and no fields.
  if (parts.empty() || parts[0].rfind("SV.", 0) != 0) return parsed;
  parsed.merchantId = parts[0].substr(3);
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    // "12093015" becomes code "12" and value "093015". A part of two characters or fewer is all
    // code with an empty value.
    std::string code = part.substr(0, 2);
    std::string value = part.size() > 2 ? part.substr(2) : std::string();
    parsed.fields.emplace_back(code, value);
  }
  // The first occurrence of each field counts.
  auto take = [&](const char* code, std::string* out, bool* present = nullptr) {
    for (const auto& [fieldCode, value] : parsed.fields) {
      if (fieldCode == code) {
        *out = value;
        // The flag is set even for an empty value, so an empty amount field still counts as
        // present.
        if (present) *present = true;
        return;
      }
    }
  };
  take("40", &parsed.messageType);
  take("12", &parsed.time);
  take("13", &parsed.date);
  take("35", &parsed.track2);
  take("70", &parsed.account);
  take("42", &parsed.merchantTerminal);
  take("44", &parsed.alternateMerchant);
  take("62", &parsed.operatorId);
  take("15", &parsed.invoice);
  take("08", &parsed.refNo);
  take("04", &parsed.amount, &parsed.hasAmount);
  take("C0", &parsed.currency);
  take("F6", &parsed.reversedType, &parsed.hasReversedType);
  parsed.valid = !parsed.messageType.empty();
  return parsed;
}

}  // namespace hostemu

namespace hostemu {

std::vector<std::string> CheckHostMessage(const std::string& text) {
  std::vector<std::string> problems;
  auto problem = [&](const std::string& what) { problems.push_back(what); };
  CHostMessage message = ReadHostMessage(text);
  // The reader takes no fields without the prefix, so going on would only report each required
  // field as missing.
  if (text.rfind("SV.", 0) != 0) {
    problem("does not start with SV.");
    return problems;
  }
  if (!text.empty() && text.back() == kFieldSeparator) problem("ends with FS");
  if (message.merchantId.empty()) problem("no merchant id after SV.");

  // Field order.
  std::vector<std::string> codes;
  for (const auto& field : message.fields) codes.push_back(field.first);
  // The empty code left by a final FS would otherwise be reported a second time as a stray field.
  // The text is not empty here, since it starts with "SV.", so back() is valid.
  if (!codes.empty() && codes.back().empty() && text.back() == kFieldSeparator) codes.pop_back();  // told above
  size_t at = 0;
  // Moves on only when the current code matches. A missing field thus costs one problem: with 40,
  // 13 the check for 12 fails and 13 still matches. A stray code stays current, so the required
  // fields after it are reported too, and at the end the stray code itself.
  auto expect = [&](std::initializer_list<const char*> choices, bool optional) {
    if (at < codes.size()) {
      for (const char* choice : choices) {
        if (codes[at] == choice) {
          ++at;
          return;
        }
      }
    }
    if (!optional) {
      std::string names;
      for (const char* choice : choices) names += std::string(names.empty() ? "" : " or ") + choice;
      problem("field " + std::to_string(at + 1) + " is " + (at < codes.size() ? "\"" + codes[at] + "\"" : "missing") +
              ", expected " + names);
    }
  };
  expect({"40"}, false);
  expect({"12"}, false);
  expect({"13"}, false);
  expect({"35", "70"}, false);
  expect({"42"}, false);
  expect({"44"}, false);
  expect({"62"}, false);
  expect({"15"}, true);
  expect({"08"}, true);
  expect({"04"}, true);
  expect({"C0"}, false);
  expect({"F6"}, true);
  if (at < codes.size()) problem("field \"" + codes[at] + "\" after the last expected field");

  // Values.
  const std::string& type = message.messageType;
  if (!KnownType(type)) problem("message type \"" + type + "\"");
  const std::string& time = message.time;
  // The length test comes first and short-circuits, so Number sees exactly six digits. "235960"
  // fails on its seconds.
  if (!Digits(time, 6, 6) || Number(time, 0, 2) > 23 || Number(time, 2, 2) > 59 || Number(time, 4, 2) > 59)
    problem("time \"" + time + "\" is not HHMMSS");
  const std::string& date = message.date;
  if (!Digits(date, 8, 8) || Number(date, 0, 2) < 1 || Number(date, 0, 2) > 12 || Number(date, 2, 2) < 1 ||
      Number(date, 2, 2) > 31)
    problem("date \"" + date + "\" is not MMDDYYYY");
  // Equal answers mean both fields or neither.
  if (message.HasField("35") == message.HasField("70")) problem("not exactly one of the card fields 35 and 70");
  if (message.merchantTerminal.rfind(message.merchantId, 0) != 0)
    problem("field 42 \"" + message.merchantTerminal + "\" is not the merchant id and a terminal id");
  if (message.operatorId.size() != 8)
    problem("field 62 is " + std::to_string(message.operatorId.size()) + " characters, not 8");
  if (message.HasField("15") && !Digits(message.invoice, 1, 17)) problem("field 15 \"" + message.invoice + "\"");
  bool reversal = type == "0704";
  // The type that decides the amount and RefNo fields: a reversal's own reversed type.
  const std::string& decisive = reversal ? message.reversedType : type;
  if (message.HasField("08") && (decisive != "0100" || message.refNo.empty() || !LettersAndDigits(message.refNo)))
    problem("field 08 \"" + message.refNo + "\" outside an Issue or not letters and digits");
  if (message.hasAmount && !Digits(message.amount, 1, 12)) problem("amount \"" + message.amount + "\" is not digits");
  if (decisive == "0600" && message.hasAmount) problem("a CashOut carries an amount");
  // With the reversed type missing, nothing tells whether an amount belongs here, so its absence
  // is not reported; the missing F6 is reported below.
  bool amountOptional = decisive == "0400" || (reversal && decisive.empty());
  if (decisive != "0600" && !amountOptional && !message.hasAmount) problem("no amount field 04");
  const std::string& currency = message.currency;
  if (currency != "840" && currency != "124" && currency != "0" && currency != "036" && currency != "826" &&
      currency != "978")
    problem("currency \"" + currency + "\"");
  if (reversal != message.hasReversedType) problem(reversal ? "a reversal without F6" : "F6 outside a reversal");
  // A reversal cannot itself be reversed, nor can type 0400.
  if (reversal && !message.reversedType.empty() &&
      (!KnownType(message.reversedType) || message.reversedType == "0704" || message.reversedType == "0400"))
    problem("reversed type \"" + message.reversedType + "\"");
  return problems;
}

}  // namespace hostemu
