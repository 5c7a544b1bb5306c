#include "engine/LogMask.h"

#include <cstdio>

#include "core/TextHelpers.h"

namespace {

// The closing tag of the innermost element open at `at`, or npos when `at` is not inside one.
size_t EnclosingElementEnd(const std::string& text, size_t at) {
  const size_t open = text.rfind('<', at);
  if (open == std::string::npos || open + 1 >= text.size()) return std::string::npos;
  const size_t nameEnd = text.find('>', open);
  if (nameEnd == std::string::npos || nameEnd >= at) return std::string::npos;
  const std::string name = text.substr(open + 1, nameEnd - open - 1);
  if (name.empty() || name[0] == '/' || name[0] == '?' || name.back() == '/') return std::string::npos;
  return text.find("</" + name + ">", at);
}

// A value runs from just after its key to the next FS, to the closing tag of the element it is
// in, or to the end of the text.
size_t ValueEnd(const std::string& text, size_t key, size_t start) {
  size_t end = text.find(FS, start);
  if (end == std::string::npos) end = text.size();
  const size_t closing = EnclosingElementEnd(text, key);
  return closing != std::string::npos && closing < end ? closing : end;
}

void MaskRange(std::string& text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) text[i] = 'X';
}

// Every character but each '=' and the (at most four) characters before the first '='; without
// a '=', all but the last four.
void MaskTrack(std::string& text, size_t start, size_t end) {
  size_t firstEquals = text.find('=', start);
  if (firstEquals == std::string::npos || firstEquals >= end) {
    if (end - start > 4) MaskRange(text, start, end - 4);
    return;
  }
  const size_t keepFrom = firstEquals - start > 4 ? firstEquals - 4 : start;
  MaskRange(text, start, keepFrom);
  for (size_t i = firstEquals + 1; i < end; ++i) {
    if (text[i] != '=') text[i] = 'X';
  }
}

void MaskAllButLastFour(std::string& text, size_t start, size_t end) {
  if (end - start > 4) MaskRange(text, start, end - 4);
}

template <typename Masker>
void MaskEveryValue(std::string& text, const char* key, Masker mask) {
  const std::string needle = key;
  size_t at = text.find(needle);
  while (at != std::string::npos) {
    const size_t start = at + needle.size();
    const size_t end = ValueEnd(text, at, start);
    mask(text, start, end);
    at = text.find(needle, end);
  }
}

// Drops everything from an opening mark whose closing mark the cut removed.
void DropUnclosed(std::string& text, char open, char close) {
  const size_t start = text.find(open);
  if (start != std::string::npos && text.find(close, start) == std::string::npos) text.erase(start);
}

}  // namespace

std::string MaskCardDataForLog(const std::string& text) {
  std::string masked = text;
  MaskEveryValue(masked, "Track2=", MaskTrack);
  MaskEveryValue(masked, "AcctNo=", MaskAllButLastFour);
  MaskEveryValue(masked, "ExpDate=", MaskRange);
  MaskEveryValue(masked, "CVVData=", MaskRange);
  return masked;
}

std::string CutForLog(const std::string& text) {
  if (text.size() <= kMaxLoggedMessageBytes) return text;
  std::string kept = text.substr(0, kMaxLoggedMessageBytes);
  DropUnclosed(kept, DC1, DC2);
  DropUnclosed(kept, RS, US);
  char note[64];
  std::snprintf(note, sizeof note, "... [%zu more bytes not logged]", text.size() - kept.size());
  return kept + note;
}

std::string LoggedCopy(const std::string& text) { return CutForLog(MaskCardDataForLog(text)); }
