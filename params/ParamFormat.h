// The type of one merchant parameter: its type code ("NS1" digits, "AN1" letters and digits,
// "AN2" printable text, "YN1" a Y/N flag) with its length limits. It checks candidate values and
// yields the value a parameter takes when nothing else is given. A plain value, copied freely.
#pragma once

#include <string>

class CParamFormat {
public:
  // The format of no valid type ("INV"): it rejects every value and defaults to "".
  CParamFormat();
  // Length-limited exactly when the type code is "NS1", "AN1" or "AN2".
  CParamFormat(std::string typeCode, int minLength, int maxLength);
  virtual ~CParamFormat() = default;
  CParamFormat(const CParamFormat&) = default;
  CParamFormat& operator=(const CParamFormat&) = default;
  CParamFormat(CParamFormat&&) = default;
  CParamFormat& operator=(CParamFormat&&) = default;

  // Whether the value is acceptable: the length within the inclusive limits (length-limited
  // types only), then every byte of the kind the type code allows.
  bool Validate(const std::string& value) const;
  // "0" runs as long as the minimum for NS1/AN1 (at least one "0"), for AN2 only when the
  // minimum is above 0 (else ""), "N" for YN1, "" for anything else.
  std::string GetDefaultValue() const;

  const std::string& GetTypeCode() const { return m_typeCode; }
  int GetMinLength() const { return m_minLength; }
  int GetMaxLength() const { return m_maxLength; }
  bool IsLengthLimited() const { return m_lengthLimited; }

  bool operator==(const CParamFormat&) const = default;

private:
  bool LengthFits(const std::string& value) const;

  std::string m_typeCode;
  int m_minLength = 0;
  int m_maxLength = 0;
  bool m_lengthLimited = false;
};
