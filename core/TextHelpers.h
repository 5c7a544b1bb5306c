// Small stateless helpers on text that many modules share: clipped substrings, numbered-token
// splitting, digit tests, map lookups with an empty default, the money-amount check and its
// canonical form, system error texts, the message box, and the frame of every lane message.
#pragma once

#include <cstdarg>
#include <map>
#include <string>

// Separators of the lane protocol and the host message.
inline constexpr char STX = 0x02;
inline constexpr char ETX = 0x03;
inline constexpr char ENQ = 0x05;
inline constexpr char ACK = 0x06;
inline constexpr char DC1 = 0x11;
inline constexpr char DC2 = 0x12;
inline constexpr char NAK = 0x15;
inline constexpr char FS = 0x1C;
inline constexpr char RS = 0x1E;
inline constexpr char US = 0x1F;

using CTokenMap = std::map<unsigned, std::string>;  // token number (from 1) -> token
using CMapStringToString = std::map<std::string, std::string>;

// The text from start to its end; "" when start is not below the length.
std::string MidFrom(const std::string& text, size_t start);
// Up to count characters from start; "" when start is not below the length.
std::string SafeMid(const std::string& text, size_t start, size_t count);
// Splits at each delimiter into tokens numbered from 1 (a trailing empty token is not stored);
// false, with the map emptied, for an empty text.
bool SplitToMap(char delimiter, const std::string& text, CTokenMap& tokens);
std::string GetToken(const CTokenMap& tokens, unsigned number);
bool IsAllDigits(const std::string& text);  // true for ""
std::string LookupOrEmpty(const CMapStringToString& map, const std::string& key);
std::string IntToString(int value);
// printf-style formatting into a string of any length ("" when the format cannot be applied).
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// The lane's amount check: 3 to 9 characters (8 with a '-'), two characters after the only
// '.', nothing but digits, '.' and '-'.
bool IsValidAmount(const std::string& text);
// The canonical form: optional '-', integer digits, '.', two decimals (see the helpers' notes).
std::string NormalizeAmount(const std::string& text);
// The system's text for an error code (normally ending in CR LF); "" when it has none.
std::string GetSystemErrorText(unsigned long code);
// A modal application message box with the title "Tessgate"; returns the answer (IDOK ...).
int AppMessageBox(const std::string& text, unsigned type = 0, unsigned helpId = 0);
// FS + ("2" encrypted, else "0") + "00" + STX + body + ETX.
std::string BuildReplyFrame(const std::string& body, bool encrypted);
