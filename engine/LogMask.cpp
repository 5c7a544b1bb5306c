#include "engine/LogMask.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/TextHelpers.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the values of one text end, for keys met in ascending order: at the next FS, at the
// closing tag of the element the key is in, or at the end of the text. Each lookup reads on from
// where the last one stopped and looks for a closing tag only up to the next FS, so masking
// reads a text with many keys about once, not once per key.
class CValueEnds {
public:
  explicit CValueEnds(const std::string& text) : m_text(text) {}

  size_t End(size_t key, size_t start) {
    if (m_nextFs == std::string::npos || m_nextFs < start) {
      m_nextFs = m_text.find(FS, start);
      if (m_nextFs == std::string::npos) m_nextFs = m_text.size();
    }
    const size_t closing = ClosingTagOfElementAt(key, m_nextFs);
    return closing < m_nextFs ? closing : m_nextFs;
  }

private:
  // The closing tag of the innermost element open at `at` when it starts before `limit`; npos
  // when there is none or `at` is not inside an element.
  size_t ClosingTagOfElementAt(size_t at, size_t limit) {
    for (; m_scanned < at; ++m_scanned) {
      if (m_text[m_scanned] == '<') {
        m_lastOpen = m_scanned;
        m_openEnd = std::string::npos;
      } else if (m_text[m_scanned] == '>' && m_lastOpen != std::string::npos && m_openEnd == std::string::npos) {
        m_openEnd = m_scanned;
      }
    }
    if (m_lastOpen == std::string::npos || m_openEnd == std::string::npos) return std::string::npos;
    const size_t nameStart = m_lastOpen + 1;
    if (m_openEnd == nameStart || m_text[nameStart] == '/' || m_text[nameStart] == '?' || m_text[m_openEnd - 1] == '/')
      return std::string::npos;
    if (m_tagFor != m_lastOpen) {
      m_tagFor = m_lastOpen;
      m_tag = "</" + m_text.substr(nameStart, m_openEnd - nameStart) + ">";
    }
    const std::string_view window(m_text.data(), std::min(m_text.size(), limit + m_tag.size()));
    return window.find(m_tag, at);
  }

  const std::string& m_text;
  size_t m_nextFs = std::string::npos;
  size_t m_scanned = 0;                   // the text before this is read
  size_t m_lastOpen = std::string::npos;  // the last '<' read
  size_t m_openEnd = std::string::npos;   // the first '>' after it
  size_t m_tagFor = std::string::npos;    // the '<' whose closing tag m_tag is
  std::string m_tag;
};

// The first `c` in [from, to), or `to`.
size_t FindIn(const std::string& text, char c, size_t from, size_t to) {
  while (from < to && text[from] != c) ++from;
  return from;
}

void MaskRange(std::string& text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) text[i] = 'X';
}

void MaskAllButLastFour(std::string& text, size_t start, size_t end) {
  if (end - start > 4) MaskRange(text, start, end - 4);
}

// Every character but each '=' and the (at most four) characters before the first '='; without
// a '=', all but the last four.
void MaskTrack2(std::string& text, size_t start, size_t end) {
  const size_t firstEquals = FindIn(text, '=', start, end);
  if (firstEquals == end) {
    MaskAllButLastFour(text, start, end);
    return;
  }
  const size_t keepFrom = firstEquals - start > 4 ? firstEquals - 4 : start;
  MaskRange(text, start, keepFrom);
  for (size_t i = firstEquals + 1; i < end; ++i) {
    if (text[i] != '=') text[i] = 'X';
  }
}

// Every character but the (at most four) digits that end the card number, which runs to the
// first '^' (the holder's name and the expiry date after it go too).
void MaskTrack1(std::string& text, size_t start, size_t end) {
  const size_t numberEnd = FindIn(text, '^', start, end);
  size_t keepFrom = numberEnd;
  while (keepFrom > start && numberEnd - keepFrom < 4 && IsDigit(text[keepFrom - 1])) --keepFrom;
  MaskRange(text, start, keepFrom);
  MaskRange(text, numberEnd, end);
}

struct SCardKey {
  const char* name;  // lower case
  void (*mask)(std::string& text, size_t start, size_t end);
};

constexpr SCardKey kCardKeys[] = {{"track1", MaskTrack1},
                                  {"track2", MaskTrack2},
                                  {"acctno", MaskAllButLastFour},
                                  {"expdate", MaskRange},
                                  {"cvvdata", MaskRange}};

// The card key that ends just before the '=' at `equals` (blanks between them allowed), and
// where it starts; nullptr when the word before the '=' names no card field.
const SCardKey* CardKeyBefore(const std::string& text, size_t equals, size_t* keyStart) {
  size_t end = equals;
  while (end > 0 && IsBlank(text[end - 1])) --end;
  for (const SCardKey& key : kCardKeys) {
    const size_t length = std::strlen(key.name);
    if (end < length) continue;
    size_t i = 0;
    while (i < length && Lower(text[end - length + i]) == key.name[i]) ++i;
    if (i == length) {
      *keyStart = end - length;
      return &key;
    }
  }
  return nullptr;
}

void MaskCardFields(const std::string& text, std::string& masked) {
  CValueEnds ends(text);
  size_t at = text.find('=');
  while (at != std::string::npos) {
    size_t keyStart = 0;
    const SCardKey* key = CardKeyBefore(text, at, &keyStart);
    if (key == nullptr) {
      at = text.find('=', at + 1);
      continue;
    }
    const size_t start = at + 1;
    const size_t end = ends.End(keyStart, start);
    key->mask(masked, start, end);
    at = text.find('=', end);
  }
}

// The reply RefNo carries the start of the account number; only its closing "****" stays.
void MaskReplyRefNos(std::string& text) {
  static const std::string open = "<RefNo>", close = "</RefNo>", stars = "****";
  for (size_t at = text.find(open); at != std::string::npos;) {
    const size_t valueStart = at + open.size();
    const size_t end = text.find(close, valueStart);
    if (end == std::string::npos) return;
    const bool starred = end - valueStart >= stars.size() && text.compare(end - stars.size(), stars.size(), stars) == 0;
    MaskRange(text, valueStart, starred ? end - stars.size() : end);
    at = text.find(open, end + close.size());
  }
}

// Every run of kMinCardNumberDigits or more digits keeps only its last four.
void MaskLongDigitRuns(std::string& text) {
  size_t run = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && IsDigit(text[i])) {
      ++run;
      continue;
    }
    if (run >= kMinCardNumberDigits) MaskRange(text, i - run, i - 4);
    run = 0;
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
  MaskCardFields(text, masked);
  MaskReplyRefNos(masked);
  MaskLongDigitRuns(masked);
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
