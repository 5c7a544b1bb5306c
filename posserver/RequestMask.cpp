#include "posserver/RequestMask.h"

#include "core/TextHelpers.h"

namespace {

// A value runs from just after its key to the next FS, or to the end of the text.
size_t ValueEnd(const std::string& text, size_t start) {
  size_t end = text.find(FS, start);
  return end == std::string::npos ? text.size() : end;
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
    const size_t end = ValueEnd(text, start);
    mask(text, start, end);
    at = text.find(needle, end);
  }
}

}  // namespace

std::string MaskRequestForLog(const std::string& requestText) {
  std::string text = requestText;
  MaskEveryValue(text, "Track2=", MaskTrack);
  MaskEveryValue(text, "AcctNo=", MaskAllButLastFour);
  MaskEveryValue(text, "ExpDate=", MaskRange);
  MaskEveryValue(text, "CVVData=", MaskRange);
  return text;
}
