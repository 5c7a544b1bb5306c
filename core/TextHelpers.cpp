/*
 * Turns text from the lane, the host and the merchant settings into forms the callers can use
 * without checking for missing parts first: a position past the end, an unknown token or an absent
 * key gives "" instead of an exception. Nothing is kept between calls. Money takes two separate
 * steps: IsValidAmount only judges a text, while NormalizeAmount rewrites one and never rejects
 * it.
 */
#include "core/TextHelpers.h"

#include <algorithm>
#include <cstdio>

#include "platform/MessageBox.h"
#include "platform/SystemError.h"

// The length is tested first because substr throws when start lies beyond the end.
std::string MidFrom(const std::string& text, size_t start) {
  return start >= text.size() ? std::string() : text.substr(start);
}

std::string SafeMid(const std::string& text, size_t start, size_t count) {
  return start >= text.size() ? std::string() : text.substr(start, count);
}

// Empty tokens between delimiters keep their number, so "a,,b" gives 1="a", 2="" and 3="b".
bool SplitToMap(char delimiter, const std::string& text, CTokenMap& tokens) {
  tokens.clear();
  if (text.empty()) return false;
  std::string current;
  unsigned number = 1;
  for (char c : text) {
    if (c == delimiter) {
      tokens[number++] = current;
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens[number] = current;
  return true;
}

// An absent number and a stored empty token both give "".
std::string GetToken(const CTokenMap& tokens, unsigned number) {
  auto it = tokens.find(number);
  return it == tokens.end() ? std::string() : it->second;
}

bool IsAllDigits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string LookupOrEmpty(const CMapStringToString& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

std::string IntToString(int value) { return std::to_string(value); }

bool IsValidAmount(const std::string& text) {
  const size_t n = text.size();
  if (n < 3 || n > 9) return false;
  if (text.find('-') != std::string::npos && n > 8) return false;
  // This fixes the place of the point, and the loop below rejects a second one: "1.00" passes,
  // "1.0" and "1.0.00" do not.
  if (text[n - 3] != '.') return false;
  int points = 0;
  for (char c : text) {
    if (c == '.') {
      if (++points > 1) return false;
    } else if (!(c >= '0' && c <= '9') && c != '-') {
      return false;
    }
  }
  return true;
}

namespace {
void RemoveAll(std::string& text, char c) { text.erase(std::remove(text.begin(), text.end(), c), text.end()); }
}  // namespace

// A text without a point counts as hundredths: "1250" becomes "12.50" and "5" becomes "0.05". Any
// 'C' or '-', wherever it stands, makes the result negative.
std::string NormalizeAmount(const std::string& input) {
  std::string text = input;
  bool negative = false;
  RemoveAll(text, ' ');
  if (text.find('C') != std::string::npos) {
    RemoveAll(text, 'C');
    negative = true;
  }
  if (text.find('-') != std::string::npos) {
    RemoveAll(text, '-');
    negative = true;
  }
  RemoveAll(text, '+');
  const size_t point = text.find('.');
  if (point != std::string::npos) {
    while (text.size() < point + 3) text += '0';
    // Further decimals are cut, not rounded: "12.345" becomes "12.34".
    text.resize(point + 3);
  }
  RemoveAll(text, '.');
  if (text.size() < 3) text = std::string(3 - text.size(), '0') + text;
  text = (negative ? "-" : "") + text.substr(0, text.size() - 2) + "." + text.substr(text.size() - 2);
  const size_t firstNonZero = text.find_first_not_of('0');
  text.erase(0, firstNonZero == std::string::npos ? text.size() : firstNonZero);
  // Stripping zeros can leave just ".05", which gets its one integer digit back here.
  if (text.size() < 4) text = "0" + text;
  return text;
}

std::string GetSystemErrorText(unsigned long code) { return platform::GetSystemErrorText(static_cast<uint32_t>(code)); }

int AppMessageBox(const std::string& text, unsigned type, unsigned helpId) {
  return platform::ShowMessageBox(text, type, helpId);
}

std::string BuildReplyFrame(const std::string& body, bool encrypted) {
  std::string frame;
  frame.reserve(body.size() + 6);
  frame += FS;
  frame += encrypted ? '2' : '0';
  frame += "00";
  frame += STX;
  frame += body;
  frame += ETX;
  return frame;
}

std::string FormatStringV(const char* format, va_list args) {
  // The measuring pass uses up the list it reads, so it works on a copy and args stays fresh for
  // the real pass.
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (needed > 0) {
    // vsnprintf also writes a terminating null; the extra byte holds it and is then trimmed off.
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
  }
  return text;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  return text;
}
