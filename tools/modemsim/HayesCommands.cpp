// Reading of Hayes command lines: "AT" followed by commands one after the other, each a letter
// (or '&', '$' and a letter) with an optional number; "S<n>=<v>" and "S<n>?" for the registers;
// "D" takes the rest of the line as the dial string. An unknown command or a bad number makes the
// whole line answer "ERROR" (settings changed before it stay changed, as on most modems).
#include "tools/modemsim/HayesCommands.h"

#include <cctype>
#include <cstdio>

namespace modemsim {

CModemConfig::CModemConfig() {
  registers[2] = '+';  // escape character
  registers[3] = 13;   // command line end
  registers[4] = 10;   // line feed
  registers[5] = 8;    // backspace
  registers[6] = 2;    // wait for dial tone, s
  registers[7] = 50;   // wait for carrier, s
  registers[8] = 2;    // comma pause, s
  registers[9] = 6;    // carrier detect time, 1/10 s
  registers[10] = 14;  // carrier loss time, 1/10 s
  registers[11] = 95;  // tone duration, ms
  registers[12] = 50;  // escape guard time, 1/50 s
  registers[25] = 5;   // DTR detect time, 1/100 s
}

const char* ResultWord(CResult result) {
  switch (result) {
    case CResult::Ok:
      return "OK";
    case CResult::Connect:
      return "CONNECT";
    case CResult::Ring:
      return "RING";
    case CResult::NoCarrier:
      return "NO CARRIER";
    case CResult::Error:
      return "ERROR";
    case CResult::NoDialtone:
      return "NO DIALTONE";
    case CResult::Busy:
      return "BUSY";
    case CResult::NoAnswer:
      return "NO ANSWER";
    case CResult::LineInUse:
      return "LINE IN USE";
    case CResult::Digital:
      return "DIGITAL";
  }
  return "ERROR";
}

namespace {

// The numeric form of the classic result codes; -1 for the words that have none (those are
// written as words even under V0).
int ResultNumber(CResult result) {
  switch (result) {
    case CResult::Ok:
      return 0;
    case CResult::Connect:
      return 1;
    case CResult::Ring:
      return 2;
    case CResult::NoCarrier:
      return 3;
    case CResult::Error:
      return 4;
    case CResult::NoDialtone:
      return 6;
    case CResult::Busy:
      return 7;
    case CResult::NoAnswer:
      return 8;
    default:
      return -1;
  }
}

// Reads the digits at pos (none: defaultValue). False when the number is out of 0..maxValue.
bool ReadNumber(const std::string& text, size_t* pos, int defaultValue, int maxValue, int* value) {
  if (*pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[*pos]))) {
    *value = defaultValue;
    return true;
  }
  long number = 0;
  while (*pos < text.size() && std::isdigit(static_cast<unsigned char>(text[*pos]))) {
    number = number * 10 + (text[*pos] - '0');
    if (number > 100000) return false;
    ++*pos;
  }
  *value = static_cast<int>(number);
  return number <= maxValue;
}

std::string InformationLine(const CModemConfig& config, const std::string& text) {
  return config.verbose ? "\r\n" + text + "\r\n" : text + "\r\n";
}

CCommandOutcome Failed(CCommandOutcome outcome) {
  outcome.action = CCommandAction::None;
  outcome.result = CResult::Error;
  outcome.answered = true;
  return outcome;
}

}  // namespace

std::string FormatResult(const CModemConfig& config, CResult result, const std::string& speed) {
  if (config.quiet) return "";
  std::string word = ResultWord(result);
  if (result == CResult::Connect && config.resultLevel > 0 && !speed.empty()) word += " " + speed;
  int number = ResultNumber(result);
  if (config.verbose || number < 0) return "\r\n" + word + "\r\n";
  return std::to_string(number) + "\r";
}

size_t CommandStart(const std::string& line) {
  for (size_t i = 0; i + 1 < line.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(line[i])) == 'A' &&
        std::toupper(static_cast<unsigned char>(line[i + 1])) == 'T')
      return i;
  return std::string::npos;
}

CCommandOutcome RunCommandLine(CModemConfig& config, const std::string& line) {
  CCommandOutcome outcome;
  size_t start = CommandStart(line);
  if (start == std::string::npos) {
    outcome.answered = false;
    return outcome;
  }
  std::string text;
  for (size_t i = start + 2; i < line.size(); ++i)
    if (line[i] != ' ') text += static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));

  size_t pos = 0;
  int selected = 0;
  while (pos < text.size()) {
    char command = text[pos++];
    int value = 0;
    switch (command) {
      case 'E':
      case 'Q':
      case 'V':
        if (!ReadNumber(text, &pos, 0, 1, &value)) return Failed(outcome);
        (command == 'E' ? config.echo : command == 'Q' ? config.quiet : config.verbose) = value == 1;
        break;
      case 'X':
        if (!ReadNumber(text, &pos, 0, 4, &value)) return Failed(outcome);
        config.resultLevel = value;
        break;
      case 'Z':
        if (!ReadNumber(text, &pos, 0, 9, &value)) return Failed(outcome);
        config = CModemConfig();
        break;
      case 'H':
        if (!ReadNumber(text, &pos, 0, 1, &value)) return Failed(outcome);
        if (value == 0) outcome.action = CCommandAction::HangUp;
        break;
      case 'O':
        if (!ReadNumber(text, &pos, 0, 1, &value)) return Failed(outcome);
        outcome.action = CCommandAction::Online;
        return outcome;  // the rest of the line is not read once the modem goes back on line
      case 'D':
        outcome.action = CCommandAction::Dial;
        outcome.dialString = text.substr(pos);
        outcome.answered = false;
        return outcome;
      case 'I':
        if (!ReadNumber(text, &pos, 0, 9, &value)) return Failed(outcome);
        outcome.information += InformationLine(config, value == 0 ? "56000" : "Tessgate modem simulator");
        break;
      case 'L':
      case 'M':
      case 'B':
      case 'N':
      case 'W':
      case 'Y':
      case 'P':
      case 'T':
        if (!ReadNumber(text, &pos, 0, 9, &value)) return Failed(outcome);
        break;
      case 'S': {
        if (!ReadNumber(text, &pos, selected, 255, &selected)) return Failed(outcome);
        if (pos < text.size() && text[pos] == '=') {
          ++pos;
          if (!ReadNumber(text, &pos, 0, 255, &value)) return Failed(outcome);
          config.registers[static_cast<size_t>(selected)] = value;
        } else if (pos < text.size() && text[pos] == '?') {
          ++pos;
          char shown[8];
          std::snprintf(shown, sizeof shown, "%03d", config.registers[static_cast<size_t>(selected)]);
          outcome.information += InformationLine(config, shown);
        }
        break;
      }
      case '&': {
        if (pos >= text.size() || !std::isalpha(static_cast<unsigned char>(text[pos]))) return Failed(outcome);
        char option = text[pos++];
        if (!ReadNumber(text, &pos, 0, 99, &value)) return Failed(outcome);
        if (option == 'F') {
          config = CModemConfig();
        } else if (option == 'C') {
          if (value > 1) return Failed(outcome);
          config.carrierMode = value;
        } else if (option == 'D') {
          if (value > 3) return Failed(outcome);
          config.dtrMode = value;
        }
        break;  // every other &-option is taken without effect (&Q, &K, &W, ...)
      }
      case '$':
      case '\\':
      case '%':
        if (pos >= text.size() || !std::isalpha(static_cast<unsigned char>(text[pos]))) return Failed(outcome);
        ++pos;
        if (!ReadNumber(text, &pos, 0, 99, &value)) return Failed(outcome);
        break;  // vendor options: taken without effect
      default:
        return Failed(outcome);
    }
  }
  return outcome;
}

}  // namespace modemsim
