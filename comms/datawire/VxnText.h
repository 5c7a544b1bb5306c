// The text side of the Datawire VXN protocol: payload escaping, the ClientRef number, the
// plain readers of a reply (tag text, element attribute, Content-Length header, the discovered
// URLs), the completeness rule of a response, and the host texts the system accepts for a
// Datawire host ("name" or "name:port"). Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <vector>

// Copies ASCII digits and letters; every other byte becomes "|" and two lowercase hex digits.
std::string VxnEscape(const std::string& text);
// The reverse: "|" and the next two characters (fewer at the end) become one byte, read from
// their leading hex digits (none gives 0).
std::string VxnUnescape(const std::string& text);
// "%07dV410000" of the number.
std::string FormatClientRef(int number);
// The text between the n-th "<tag>" (n from 1) and the first "</tag>" after it; "" when absent.
std::string GetTagValue(const std::string& document, const std::string& tag, int occurrence = 1);
// The quoted value of attribute= inside the first element (trimmed); "" when absent.
std::string GetElementAttribute(const std::string& document, const std::string& element, const std::string& attribute);
// The line starts with "Content-Length:" in any case.
bool IsContentLengthHeader(const std::string& line);
// atoi of the line from its 17th character on.
int GetContentLength(const std::string& line);
// Whether a response is complete, read as it arrives: each call reads only what was appended to
// the text since the last one, so the whole wait reads the response once. Header lines are read
// up to each LF (CR skipped); a Content-Length line sets the expected body length (a negative
// one, like none, means the response never completes by this rule). At every blank line the
// response is complete when the expected length is 0, or when exactly that many characters follow
// the blank line; every blank line counts, also one met after the first. One object per response.
class CVxnCompleteness {
public:
  // `text` is the response so far: the text of the last call with more appended.
  bool Read(const std::string& text);

private:
  size_t m_read = 0;
  std::string m_line;  // the current line, without CR
  bool m_haveLength = false;
  size_t m_length = 0;
  bool m_complete = false;  // a blank line met with an expected length of 0
  // The text lengths at which a blank line read so far makes the response complete.
  std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> m_completeAt;
};

// The URLs of a discovery reply in order: each "<URL>...</URL>" cut at its last "/sd" and, when
// it holds "https://", without its first 8 characters.
std::vector<std::string> DiscoveryUrls(const std::string& reply);

// A host text the system will connect to: a plain host name or address, optionally followed by
// ":" and a port of 1 to 65535; no blank, CR, LF, '/', '@' or other control character.
bool IsPlainHostText(const std::string& text);
// Splits a plain host text into the name and the port (defaultPort when it names none). False,
// outputs untouched, for text that is not plain.
bool SplitHostText(const std::string& text, uint16_t defaultPort, std::string* name, uint16_t* port);
