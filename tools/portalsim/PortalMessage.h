// The portal's message framing, the same both ways inside the TLS connection: the header line
// "Content-Length: N\r\n", an empty line, then exactly N payload bytes. A payload is a run of
// key=value items, each ended by FS (0x1C), the last one included.
//
// The reader is lenient on purpose (any header lines, a bare LF ends a line, the length line's
// name in any case) so that a malformed request is still taken in and reported as a mismatch
// instead of hanging the exchange; CheckRequestFraming is the strict test of what the client
// must send.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace portalsim {

inline constexpr char kFs = '\x1C';

using CItems = std::vector<std::pair<std::string, std::string>>;

// "Content-Length: N\r\n\r\n" followed by the payload.
std::string FrameMessage(const std::string& payload);

// key=value items, each followed by FS.
std::string JoinItems(const CItems& items);

// One whole message taken from the front of a text.
struct CFramedMessage {
  std::string whole;    // header lines, empty line and payload as they arrived
  std::string payload;  // the bytes after the empty line
};

// When text begins with a whole message, moves it from *text into *message and returns true.
// A message without a length line ends at its empty line.
bool TakeMessage(std::string* text, CFramedMessage* message);

// Empty when the message is exactly FrameMessage of its payload; otherwise what is wrong.
std::string CheckRequestFraming(const CFramedMessage& message);

// Splits a payload into items. Every problem (a last item not ended by FS, an item without
// '=') is added to *problems; the items that could be read are returned.
CItems SplitItems(const std::string& payload, std::vector<std::string>* problems);

}  // namespace portalsim
