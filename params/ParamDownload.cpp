// The reply is a run of KEY=VALUE items, each ended by FS. Key "500" carries the challenge
// answer and "510" the portal's error, each as the fifth '|' field; every other key is a
// parameter number whose value is "x|type|min|max|value". Each item must match the local type
// code and limits, and its value must pass the local format; the first failure ends the check.
#include "params/ParamDownload.h"

#include <algorithm>
#include <climits>

#include "core/StringConstants.h"
#include "core/TextHelpers.h"
#include "params/ParamStore.h"

namespace {
constexpr char kAnswerKey[] = "500";
constexpr char kErrorKey[] = "510";
constexpr int kExpectedParams = g_LastParamNumber + 1;

// The leading decimal number as atoi reads it (blanks skipped, one sign, digits up to the first
// non-digit, 0 without digits), clamped to the 32-bit range so that a huge number stays huge.
long long LeadingNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;  // already out of range
  }
  return std::clamp(negative ? -value : value, static_cast<long long>(INT_MIN), static_cast<long long>(INT_MAX));
}

// The item's value for a message: for the client/server password everything after the fourth
// '|' becomes one 'X' per character.
std::string ShownValue(int number, const std::string& value) {
  if (number != PARAM_CLIENT_SERVER_PASSWORD) return value;
  size_t cut = 0;
  for (int bars = 0; bars < 4; ++bars) {
    cut = value.find('|', cut);
    if (cut == std::string::npos) return value;
    ++cut;
  }
  return value.substr(0, cut) + std::string(value.size() - cut, 'X');
}

// The fifth '|' field of a "500" or "510" item, when the map holds one with a value; the item
// then leaves the map.
bool TakeFifthField(CMapStringToString& items, const char* key, std::string& field) {
  const auto it = items.find(key);
  if (it == items.end() || it->second.empty()) return false;
  CTokenMap fields;
  SplitToMap('|', it->second, fields);
  field = GetToken(fields, 5);
  items.erase(it);
  return true;
}
}  // namespace

bool CParamDownloadResult::Fail(const std::string& message) {
  m_message = message;
  return false;
}

bool CParamDownloadResult::ParseParamDownload(const std::string& body, CParamMap& params) {
  return ParseParamDownload(body, g_ParamStore.GetParamSettings(), params);
}

bool CParamDownloadResult::ParseParamDownload(const std::string& body, const CParamSettings& local, CParamMap& params) {
  params.RemoveAll();
  std::string text = body;
  std::replace(text.begin(), text.end(), ';', ',');

  CMapStringToString items;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(FS, start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const size_t equals = item.find('=');
    if (equals != std::string::npos) items[item.substr(0, equals)] = item.substr(equals + 1);
    start = end + 1;
  }

  TakeFifthField(items, kAnswerKey, m_answer);
  if (TakeFifthField(items, kErrorKey, m_error) && !m_error.empty()) return false;

  const CParamMap definitions = local.GetParamMap();
  if (items.size() != static_cast<size_t>(kExpectedParams))
    return Fail(FormatString("Expected %d Parms Got %d", kExpectedParams, static_cast<int>(items.size())));

  CParamMap result;
  for (const auto& [key, value] : items) {
    const long long number = LeadingNumber(key);
    const int n = static_cast<int>(number);
    CParamEntry definition;
    if (number < g_FirstParamNumber || number > g_LastParamNumber ||
        !definitions.Lookup(static_cast<unsigned>(number), definition))
      return Fail(FormatString("Parm#: %d is out of bounds.", n));

    CTokenMap fields;
    SplitToMap('|', value, fields);
    const CParamFormat& localFormat = definition.GetFormat();
    const std::string type = GetToken(fields, 2);
    if (type != localFormat.GetTypeCode())
      return Fail(FormatString("Parm#: %d [%s] Receive Data Type: [%s] is incorrect expecting: [%s].", n,
                               definition.GetName().c_str(), type.c_str(), localFormat.GetTypeCode().c_str()));
    const std::string minText = GetToken(fields, 3);
    if (LeadingNumber(minText) != localFormat.GetMinLength())
      return Fail(
          FormatString("Parm#: %d MinLen %s is incorrect [%d].", n, minText.c_str(), localFormat.GetMinLength()));
    const std::string maxText = GetToken(fields, 4);
    if (LeadingNumber(maxText) != localFormat.GetMaxLength())
      return Fail(
          FormatString("Parm#: %d MaxLen %s is incorrect [%d].", n, maxText.c_str(), localFormat.GetMaxLength()));

    CParamFormat format(localFormat.GetTypeCode(), localFormat.GetMinLength(), localFormat.GetMaxLength());
    const std::string newValue = GetToken(fields, 5);
    if (!format.Validate(newValue))
      return Fail(FormatString("Parm#: %d failed to Validate (1) [%s]", n, ShownValue(n, value).c_str()));
    result[static_cast<unsigned>(n)] = CParamEntry(std::move(format), definition.GetName(), newValue);
  }

  if (result.GetCount() < static_cast<size_t>(kExpectedParams))
    return Fail(FormatString("Expected %d Parms Got %d", kExpectedParams, static_cast<int>(result.GetCount())));
  params = result;
  return true;
}
