// The modem-lines socket: how a simulated modem on a pseudo-terminal reports the lines a pty
// does not carry. A pty has no CTS, DSR, carrier detect or DTR, so the modem simulator listens on
// a Unix stream socket (the path of the setting [serial] modem_lines_socket) and the server's
// serial port connects to it when it opens the port.
//
// The conversation is text, one message per line, each line "<NAME> <0|1>\n":
//   simulator -> server: "CTS 1", "DSR 1", "DCD 0", ... (the modem's status lines)
//   server -> simulator: "DTR 0", "DTR 1", "RTS 0", "RTS 1" (the port's control lines)
// On every accepted connection the simulator first sends the current state of all three status
// lines, in the order CTS, DSR, DCD; a reader may wait for those three before it reports the port
// open. After that the simulator sends a line whenever a status line changes. A change is written
// to the socket before any pty byte that follows from it: "DCD 1" goes out before "CONNECT",
// "DCD 0" before the answer to a hang-up.
// The server sends its DTR (and RTS) state right after connecting and on every change. Closing the
// connection counts as "DTR 0" (the port closed, as HUPCL drops DTR on a real line).
// A receiver skips a '\r' before the '\n', and ignores empty lines, unknown names and values other
// than 0 and 1. No line is longer than kMaxLineLength bytes including its '\n'.
//
// This header holds only the message names and the line format; it has no system dependency, so
// both the simulator and the server's side of the seam include it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace modemlines {

// Status lines, simulator -> server.
inline constexpr std::string_view kCts = "CTS";  // clear to send
inline constexpr std::string_view kDsr = "DSR";  // data set ready
inline constexpr std::string_view kDcd = "DCD";  // data carrier detect (receive-line-signal-detect)
// Control lines, server -> simulator.
inline constexpr std::string_view kDtr = "DTR";  // data terminal ready
inline constexpr std::string_view kRts = "RTS";  // request to send

inline constexpr char kLineEnd = '\n';
inline constexpr std::size_t kMaxLineLength = 32;

// "<name> <0|1>\n"
inline std::string FormatLine(std::string_view name, bool on) {
  std::string line(name);
  line += on ? " 1" : " 0";
  line += kLineEnd;
  return line;
}

// One received line without its '\n' (a trailing '\r' is allowed). True with *name and *on set when
// it is "<name> 0" or "<name> 1" with a non-empty name; false for anything else.
inline bool ParseLine(std::string_view line, std::string* name, bool* on) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 3 || line[line.size() - 2] != ' ') return false;
  char value = line.back();
  if (value != '0' && value != '1') return false;
  std::string_view key = line.substr(0, line.size() - 2);
  if (key.find(' ') != std::string_view::npos) return false;
  *name = std::string(key);
  *on = value == '1';
  return true;
}

}  // namespace modemlines
