/*
 * Builds and takes apart framed messages without keeping any state: unfinished input stays in the
 * caller's text. Going out, JoinItems makes the payload and FrameMessage puts the header before
 * it. Coming in, TakeMessage cuts one message from the front, keeping both the raw bytes that
 * CheckRequestFraming compares and the payload that SplitItems reads.
 */
#include "tools/portalsim/PortalMessage.h"

#include <algorithm>
#include <cctype>

namespace portalsim {

namespace {

bool IsLengthLine(const std::string& line) {
  static const char kName[] = "content-length:";
  if (line.size() < sizeof(kName) - 1) return false;
  for (size_t i = 0; i < sizeof(kName) - 1; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return false;
  return true;
}

// The digits after "Content-Length:" and blanks; -1 when there are none.
long LengthOf(const std::string& line) {
  size_t at = sizeof("content-length:") - 1;
  while (at < line.size() && line[at] == ' ') ++at;
  long length = -1;
  // Stopping at 100000000 keeps the result below 1000000000, which fits even a 32-bit long.
  // Reading ends at the first other character, so "12x" gives 12.
  for (; at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) && length < 100000000; ++at)
    length = (length < 0 ? 0 : length * 10) + (line[at] - '0');
  return length;
}

}  // namespace

std::string FrameMessage(const std::string& payload) {
  return "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
}

std::string JoinItems(const CItems& items) {
  std::string payload;
  for (const auto& [key, value] : items) payload += key + "=" + value + kFs;
  return payload;
}

bool TakeMessage(std::string* text, CFramedMessage* message) {
  long length = 0;
  size_t lineStart = 0;
  for (;;) {
    const size_t lineEnd = text->find('\n', lineStart);
    if (lineEnd == std::string::npos) return false;
    std::string line = text->substr(lineStart, lineEnd - lineStart);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lineStart = lineEnd + 1;
    if (line.empty()) break;
    // A length line without digits counts as 0, and the last of several length lines wins.
    if (IsLengthLine(line)) length = std::max(0L, LengthOf(line));
  }
  // Nothing has been removed yet, so the caller can append more bytes and call again.
  if (text->size() - lineStart < static_cast<size_t>(length)) return false;
  const size_t end = lineStart + static_cast<size_t>(length);
  message->whole = text->substr(0, end);
  message->payload = text->substr(lineStart, static_cast<size_t>(length));
  text->erase(0, end);
  return true;
}

std::string CheckRequestFraming(const CFramedMessage& message) {
  const std::string expected = FrameMessage(message.payload);
  if (message.whole == expected) return {};
  const size_t headerLength = message.whole.size() - message.payload.size();
  return "framing: the header is not exactly \"Content-Length: " + std::to_string(message.payload.size()) +
         "\\r\\n\\r\\n\" (" + std::to_string(headerLength) + " header bytes arrived)";
}

CItems SplitItems(const std::string& payload, std::vector<std::string>* problems) {
  CItems items;
  size_t start = 0;
  while (start < payload.size()) {
    size_t end = payload.find(kFs, start);
    if (end == std::string::npos) {
      problems->push_back("items: the last item is not ended by FS");
      // The unended item is still read; start then passes the end and the loop stops.
      end = payload.size();
    }
    const std::string item = payload.substr(start, end - start);
    const size_t equals = item.find('=');
    if (equals == std::string::npos)
      problems->push_back("items: an item without '=' (" + std::to_string(item.size()) + " bytes)");
    else
      items.emplace_back(item.substr(0, equals), item.substr(equals + 1));
    start = end + 1;
  }
  return items;
}

}  // namespace portalsim
