/*
 * Decides by type code which values a parameter may hold and which one it starts with. The
 * constructor settles once whether the length limits count; Validate then tests length before
 * bytes, and an unlisted type code rejects every value.
 */
#include "params/ParamFormat.h"

#include <algorithm>

#include "core/StringConstants.h"

namespace {
constexpr char kInvalidTypeCode[] = "INV";

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsLetterOrDigit(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Control characters below 0x20 and bytes from 0x80 up fail, so a tab, a line break or a UTF-8
// accented letter is rejected.
bool IsPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7F; }

template <typename Test>
bool EveryByte(const std::string& value, Test test) {
  // all_of is true for no bytes, so an empty value is turned away only by a minimum length above
  // 0.
  return std::all_of(value.begin(), value.end(), [&](char c) { return test(static_cast<unsigned char>(c)); });
}
}  // namespace

CParamFormat::CParamFormat() : CParamFormat(kInvalidTypeCode, 0, 0) {}

CParamFormat::CParamFormat(std::string typeCode, int minLength, int maxLength)
    : m_typeCode(std::move(typeCode)), m_minLength(minLength), m_maxLength(maxLength) {
  m_lengthLimited = m_typeCode == g_ParamTypeNS1 || m_typeCode == g_ParamTypeAN1 || m_typeCode == g_ParamTypeAN2;
}

bool CParamFormat::LengthFits(const std::string& value) const {
  if (!m_lengthLimited) return true;
  const auto length = static_cast<long long>(value.size());
  return length >= m_minLength && length <= m_maxLength;
}

bool CParamFormat::Validate(const std::string& value) const {
  if (m_typeCode == g_ParamTypeNS1) return LengthFits(value) && EveryByte(value, IsDigit);
  // The length limits play no part here: limits of 0 and 0 still accept "Y".
  if (m_typeCode == g_ParamTypeYN1) return value == "Y" || value == "N";
  if (m_typeCode == g_ParamTypeAN1) return LengthFits(value) && EveryByte(value, IsLetterOrDigit);
  if (m_typeCode == g_ParamTypeAN2) return LengthFits(value) && EveryByte(value, IsPrintable);
  return false;
}

std::string CParamFormat::GetDefaultValue() const {
  if (m_typeCode == g_ParamTypeNS1 || m_typeCode == g_ParamTypeAN1) {
    if (!m_lengthLimited) return std::string();
    // A minimum of 4 gives "0000".
    return m_minLength > 0 ? std::string(static_cast<size_t>(m_minLength), '0') : std::string("0");
  }
  if (m_typeCode == g_ParamTypeAN2) {
    return m_lengthLimited && m_minLength > 0 ? std::string(static_cast<size_t>(m_minLength), '0') : std::string();
  }
  if (m_typeCode == g_ParamTypeYN1) return "N";
  return std::string();
}
