/*
 * Builds the reply's outcome block in two stages: Assign turns the caller's code and letter into
 * the member texts, then BuildFragment writes those members as XML, and BuildDocument wraps that
 * same fragment. Both builders only read the members, so they can be called again, and before any
 * Set they give the "Unknown Error" defaults.
 */
#include "engine/CmdResponse.h"

#include <cstdio>

// Output is never scanned again, so an added "&amp;" stays as it is, but escaping a text twice
// would turn it into "&amp;amp;". The value must not view out's own buffer, which may move as it
// grows.
void AppendXmlEscaped(std::string& out, std::string_view value) {
  // Runs of plain characters go over whole; only the five special ones are replaced.
  static constexpr char kSpecial[] = "&<>\"'";
  size_t start = 0;
  for (;;) {
    const size_t special = value.find_first_of(kSpecial, start);
    out.append(value.substr(start, special == std::string_view::npos ? special : special - start));
    if (special == std::string_view::npos) return;
    switch (value[special]) {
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
      // Only the apostrophe is left here, since the search stops at no other character.
      default:
        out += "&apos;";
    }
    start = special + 1;
  }
}

std::string XmlEscape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  AppendXmlEscaped(out, value);
  return out;
}

// The name goes in unescaped, so it must already be a valid element name; tabs must not be
// negative.
void AppendXmlValueLine(std::string& xml, int tabs, std::string_view name, std::string_view value) {
  xml.append(static_cast<size_t>(tabs), '\t');
  xml += '<';
  xml += name;
  xml += '>';
  AppendXmlEscaped(xml, value);
  xml += "</";
  xml += name;
  xml += ">\r\n";
}

std::string XmlValueLine(int tabs, const char* name, const std::string& value) {
  std::string line;
  AppendXmlValueLine(line, tabs, name, value);
  return line;
}

void CCmdResponse::Assign(int code, const std::string& statusLetter, const std::string& text,
                          const std::string& userTrace) {
  char digits[16];
  // Zero padding keeps short codes at six digits: 1003 gives "001003".
  std::snprintf(digits, sizeof digits, "%06d", code);
  m_strReturnCode = digits;
  m_strTextResponse = text;
  // The letter must match exactly; "a" or "" gives "Error".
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
  std::string xml;
  // This is only a starting size; escaping may make the text longer.
  xml.reserve(256 + m_strTextResponse.size() + m_strUserTraceData.size());
  xml += "\t<CmdResponse>\r\n";
  AppendXmlValueLine(xml, 2, "ResponseOrigin", m_strResponseOrigin);
  AppendXmlValueLine(xml, 2, "QVTXReturnCode", m_strReturnCode);
  AppendXmlValueLine(xml, 2, "CmdStatus", m_strCmdStatus);
  AppendXmlValueLine(xml, 2, "TextResponse", m_strTextResponse);
  AppendXmlValueLine(xml, 2, "UserTraceData", m_strUserTraceData);
  xml += "\t</CmdResponse>\r\n";
  return xml;
}

std::string CCmdResponse::BuildDocument() const {
  // The first piece is made a std::string because two character arrays cannot be joined with +.
  return std::string(g_XmlDeclarationLine) + g_RStreamOpenLine + BuildFragment() + g_RStreamCloseLine;
}
