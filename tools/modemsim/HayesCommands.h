// The command side of the simulated modem: its settable state (echo, quiet, verbose, result level,
// &C and &D, the S registers) and the reading of one command line into what the modem does. It
// does no I/O: CModemSimulator feeds it the lines it collects from the terminal, carries out the
// action (dial, hang up, go back on line) and writes the result words it formats.
#pragma once

#include <array>
#include <string>

namespace modemsim {

// Result words and, where a modem has one, their numeric form (V0).
enum class CResult { Ok, Connect, Ring, NoCarrier, Error, NoDialtone, Busy, NoAnswer, LineInUse, Digital };

// The modem's settings after AT&F (and ATZ).
struct CModemConfig {
  bool echo = true;     // E1: characters typed in command mode are echoed
  bool quiet = false;   // Q1: no result words at all
  bool verbose = true;  // V1: words; V0: numbers
  int resultLevel = 4;  // X0..X4: X0 says "CONNECT" alone, above that with the line speed
  int carrierMode = 1;  // &C0: DCD always on; &C1: DCD follows the carrier
  int dtrMode = 2;      // &D0 ignore DTR; &D1 drop to command mode; &D2 hang up; &D3 hang up and reset
  std::array<int, 256> registers{};
  CModemConfig();
};

// What a command line asks for beyond changing settings.
enum class CCommandAction { None, Dial, HangUp, Online };

struct CCommandOutcome {
  CCommandAction action = CCommandAction::None;
  std::string dialString;   // Dial: the text after "D" (T or P included)
  std::string information;  // lines shown before the result (ATI, ATSn?)
  CResult result = CResult::Ok;
  bool answered = true;  // false when the action answers later (a dial)
};

// The result as the modem writes it under the given settings ("" when quiet). speed is added to
// CONNECT when the result level is above 0.
std::string FormatResult(const CModemConfig& config, CResult result, const std::string& speed);
// The upper-case word of a result ("NO CARRIER").
const char* ResultWord(CResult result);

// Where the command in a typed line starts: the first "AT" in any case (what comes before it, such
// as a "+++" typed in command mode, is not part of the command); npos when there is none.
size_t CommandStart(const std::string& line);

// Runs one command line (as typed, without its CR) against the settings. A line without "AT" is
// not a command and is not answered.
CCommandOutcome RunCommandLine(CModemConfig& config, const std::string& line);

}  // namespace modemsim
