/*
 * Converts and scans the text of the host exchange: it escapes payload bytes, picks values out of
 * replies by plain string search rather than a full XML parser, and checks host names.
 * CVxnCompleteness decides from the reply text received so far whether the whole reply has
 * arrived. It alone keeps state between calls; the other functions depend on their arguments only.
 * Nothing here throws for malformed input: text readers give "" and checks give false.
 */
#include "comms/datawire/VxnText.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/TextHelpers.h"

namespace {

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each byte that is not an ASCII letter or digit becomes '|' and two lower-case hex digits, so "a
// b" gives "a|20b". '|' itself is escaped as "|7c", which keeps the result reversible.
std::string VxnEscape(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Unsigned, because a negative char would index outside kHex when shifted.
    const auto c = static_cast<unsigned char>(ch);
    if (IsAsciiAlnum(c)) {
      out += ch;
    } else {
      out += '|';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string VxnUnescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '|') {
      out += text[i++];
      continue;
    }
    // Fewer than two hex digits still yield one byte: a trailing "|4" gives 0x04. The position
    // moves on by three whatever was read.
    int value = 0;
    for (size_t j = i + 1; j < i + 3 && j < text.size(); ++j) {
      const int digit = HexDigit(text[j]);
      if (digit < 0) break;
      value = value * 16 + digit;
    }
    out += static_cast<char>(value);
    i += 3;
  }
  return out;
}

// Pads to seven digits, so 42 gives "0000042V410000"; a longer number is not cut.
std::string FormatClientRef(int number) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%07dV410000", number);
  return buffer;
}

// occurrence counts from 1. The opening tag must match exactly, without attributes, and an empty
// value cannot be told from a missing tag.
std::string GetTagValue(const std::string& document, const std::string& tag, int occurrence) {
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  size_t at = document.find(open);
  for (int n = 1; n < occurrence && at != std::string::npos; ++n) {
    if (at + open.size() >= document.size()) return "";
    at = document.find(open, at + open.size());
  }
  if (at == std::string::npos) return "";
  const size_t end = document.find(close, at);
  if (end == std::string::npos) return "";
  const size_t start = at + open.size();
  return end > start ? document.substr(start, end - start) : "";
}

std::string GetElementAttribute(const std::string& document, const std::string& element, const std::string& attribute) {
  const std::string open = "<" + element;
  const size_t at = document.find(open);
  if (at == std::string::npos) return "";
  // The searched span reaches to the closing tag, content included; "/>" is tried only when there
  // is no closing tag.
  size_t end = document.find("</" + element + ">", at);
  if (end == std::string::npos) end = document.find("/>", at);
  if (end == std::string::npos) return "";
  const size_t inner = at + open.size();
  const std::string body = end > inner ? document.substr(inner, end - inner) : "";
  const size_t name = body.find(attribute + "=");
  if (name == std::string::npos) return "";
  size_t i = name + attribute.size() + 1;
  while (i < body.size() && body[i] != '"' && body[i] != '\'') ++i;
  if (i >= body.size()) return "";
  // The value ends at the same kind of quote that opened it, so the other kind may appear inside.
  const char quote = body[i++];
  std::string value;
  while (i < body.size() && body[i] != quote) value += body[i++];
  const size_t first = value.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const size_t last = value.find_last_not_of(" \t\r\n");
  return value.substr(first, last - first + 1);
}

bool IsContentLengthHeader(const std::string& line) {
  static const char kName[] = "CONTENT-LENGTH:";
  if (line.size() < 15 || (line[0] != 'c' && line[0] != 'C')) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (std::toupper(static_cast<unsigned char>(line[i])) != kName[i]) return false;
  }
  return true;
}

int GetContentLength(const std::string& line) { return std::atoi(MidFrom(line, 16).c_str()); }

// Pass the same buffer each time, grown at its end: scanning resumes at m_read, and m_line holds a
// line split between calls. Use a fresh object for another reply.
bool CVxnCompleteness::Read(const std::string& text) {
  for (; m_read < text.size() && !m_complete; ++m_read) {
    const char c = text[m_read];
    if (c == '\r') continue;
    if (c != '\n') {
      m_line += c;
      continue;
    }
    if (!m_line.empty()) {
      if (IsContentLengthHeader(m_line)) {
        const int length = GetContentLength(m_line);
        m_haveLength = length >= 0;
        m_length = m_haveLength ? static_cast<size_t>(length) : 0;
      }
      m_line.clear();
      continue;
    }
    // The length stays in force after a blank line, so each later blank line adds another possible
    // end.
    if (!m_haveLength) continue;
    if (m_length == 0)
      m_complete = true;
    else
      m_completeAt.push(m_read + 1 + m_length);
  }
  if (m_complete) return true;
  // The text only grows: a length it has passed can no longer be met.
  while (!m_completeAt.empty() && m_completeAt.top() < text.size()) m_completeAt.pop();
  return !text.empty() && !m_completeAt.empty() && m_completeAt.top() == text.size();
}

// Keeps the reply's order and any duplicates; an entry without its closing tag ends the scan,
// keeping those already found.
std::vector<std::string> DiscoveryUrls(const std::string& reply) {
  std::vector<std::string> urls;
  size_t from = 0;
  for (;;) {
    const size_t open = reply.find("<URL>", from);
    if (open == std::string::npos) break;
    const size_t close = reply.find("</URL>", open);
    if (close == std::string::npos) break;
    std::string url = reply.substr(open + 5, close - open - 5);
    const size_t sd = url.rfind("/sd");
    if (sd != std::string::npos) url.erase(sd);
    if (url.find("https://") != std::string::npos) url = MidFrom(url, 8);
    urls.push_back(url);
    from = close;
  }
  return urls;
}

// The port passed here is only a filler and cannot affect the result.
bool IsPlainHostText(const std::string& text) {
  std::string name;
  uint16_t port = 0;
  return SplitHostText(text, 443, &name, &port);
}

// *name and *port are written only on success, so a caller's values survive a rejected text.
bool SplitHostText(const std::string& text, uint16_t defaultPort, std::string* name, uint16_t* port) {
  if (text.empty()) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || ch == '/' || ch == '@' || ch == '\\') return false;
  }
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *name = text;
    *port = defaultPort;
    return true;
  }
  const std::string portText = text.substr(colon + 1);
  // Five digits at most keeps strtol from overflowing. A second colon fails the digit test, so
  // bare IPv6 addresses are refused.
  if (colon == 0 || portText.empty() || portText.size() > 5 || !IsAllDigits(portText)) return false;
  const long value = std::strtol(portText.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  *name = text.substr(0, colon);
  *port = static_cast<uint16_t>(value);
  return true;
}
