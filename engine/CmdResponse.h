// CCmdResponse: the outcome block of every reply to a lane (origin, six-digit return code,
// status word, text, the lane's own trace data), as a whole RStream document or as the element
// alone inside a transaction reply. Lines end in CR LF and are indented with tabs; every value is
// XML-escaped so lane or host text can neither break the document nor add elements to it.
#pragma once

#include <string>
#include <string_view>

class CCmdResponse {
public:
  CCmdResponse() = default;
  virtual ~CCmdResponse() = default;

  // Sets the return code ("%06d"), the status word of the letter ("A" Approved, "D" Declined,
  // "S" Success, anything else Error), the text and the trace data; returns the document.
  std::string Set(int code, const std::string& statusLetter, const std::string& text, const std::string& userTrace);
  // The same, returning the CmdResponse element alone.
  std::string SetForFragment(int code, const std::string& statusLetter, const std::string& text,
                             const std::string& userTrace);

  std::string BuildDocument() const;
  std::string BuildFragment() const;

  std::string m_strResponseOrigin = "Server";
  std::string m_strReturnCode = "999999";
  std::string m_strCmdStatus = "Error";
  std::string m_strTextResponse = "Unknown Error";
  std::string m_strUserTraceData;

private:
  void Assign(int code, const std::string& statusLetter, const std::string& text, const std::string& userTrace);
};

// &, <, >, " and ' as XML entities; every other character unchanged.
std::string XmlEscape(const std::string& value);
// The same, added to the end of out.
void AppendXmlEscaped(std::string& out, std::string_view value);
// tabs, "<name>", the escaped value, "</name>", CR LF.
std::string XmlValueLine(int tabs, const char* name, const std::string& value);
// The same line, added to the end of xml.
void AppendXmlValueLine(std::string& xml, int tabs, std::string_view name, std::string_view value);

inline constexpr char g_XmlDeclarationLine[] = "<?xml version=\"1.0\"?>\r\n";
inline constexpr char g_RStreamOpenLine[] = "<RStream>\r\n";
inline constexpr char g_RStreamCloseLine[] = "</RStream>\r\n";
