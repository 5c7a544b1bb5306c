#include "tools/hostemu/HostMessageReader.h"

namespace hostemu {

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

std::string CHostMessage::CardKey() const { return account.empty() ? AccountFromTrack(track2) : account; }

std::string CHostMessage::Field(const std::string& code) const {
  for (const auto& [fieldCode, value] : fields)
    if (fieldCode == code) return value;
  return {};
}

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
  parts.push_back(current);
  if (parts.empty() || parts[0].rfind("SV.", 0) != 0) return parsed;
  parsed.merchantId = parts[0].substr(3);
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    std::string code = part.substr(0, 2);
    std::string value = part.size() > 2 ? part.substr(2) : std::string();
    parsed.fields.emplace_back(code, value);
  }
  // The first occurrence of each field counts.
  auto take = [&](const char* code, std::string* out, bool* present = nullptr) {
    for (const auto& [fieldCode, value] : parsed.fields) {
      if (fieldCode == code) {
        *out = value;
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
