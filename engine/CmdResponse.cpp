#include "engine/CmdResponse.h"

#include <cstdio>

std::string XmlEscape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string XmlValueLine(int tabs, const char* name, const std::string& value) {
  std::string line(static_cast<size_t>(tabs), '\t');
  line += '<';
  line += name;
  line += '>';
  line += XmlEscape(value);
  line += "</";
  line += name;
  line += ">\r\n";
  return line;
}

void CCmdResponse::Assign(int code, const std::string& statusLetter, const std::string& text,
                          const std::string& userTrace) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%06d", code);
  m_strReturnCode = digits;
  m_strTextResponse = text;
  if (statusLetter == "A")
    m_strCmdStatus = "Approved";
  else if (statusLetter == "D")
    m_strCmdStatus = "Declined";
  else if (statusLetter == "S")
    m_strCmdStatus = "Success";
  else
    m_strCmdStatus = "Error";
  m_strUserTraceData = userTrace;
}

std::string CCmdResponse::Set(int code, const std::string& statusLetter, const std::string& text,
                              const std::string& userTrace) {
  Assign(code, statusLetter, text, userTrace);
  return BuildDocument();
}

std::string CCmdResponse::SetForFragment(int code, const std::string& statusLetter, const std::string& text,
                                         const std::string& userTrace) {
  Assign(code, statusLetter, text, userTrace);
  return BuildFragment();
}

std::string CCmdResponse::BuildFragment() const {
  std::string xml = "\t<CmdResponse>\r\n";
  xml += XmlValueLine(2, "ResponseOrigin", m_strResponseOrigin);
  xml += XmlValueLine(2, "QVTXReturnCode", m_strReturnCode);
  xml += XmlValueLine(2, "CmdStatus", m_strCmdStatus);
  xml += XmlValueLine(2, "TextResponse", m_strTextResponse);
  xml += XmlValueLine(2, "UserTraceData", m_strUserTraceData);
  xml += "\t</CmdResponse>\r\n";
  return xml;
}

std::string CCmdResponse::BuildDocument() const {
  return std::string(g_XmlDeclarationLine) + g_RStreamOpenLine + BuildFragment() + g_RStreamCloseLine;
}
