// The logged copy of a lane document: card data masked and the text bounded. Every log line that
// carries a request, a reply or a reply document goes through LoggedCopy, so the same text is
// masked the same way wherever it appears (a request, the envelope header that a reply echoes in
// its UserTraceData, a whole reply document). The logger itself does not mask card data.
//
// Masking overwrites characters with 'X' in place: wherever "Track2=", "AcctNo=", "ExpDate=" or
// "CVVData=" occurs, its value runs to the next FS or the end of the text, and inside an XML
// element to the element's closing tag, so the tags after it stay readable.
#pragma once

#include <cstddef>
#include <string>

// The longest part of one message that a log line keeps.
inline constexpr size_t kMaxLoggedMessageBytes = 4096;

// The text with its card data masked (same length).
std::string MaskCardDataForLog(const std::string& text);
// A text longer than kMaxLoggedMessageBytes keeps its start and says how many bytes it lost
// ("... [n more bytes not logged]"); a key block or challenge answer the cut opened is dropped
// from its opening mark on, so the logger's own cuts still find nothing of it.
std::string CutForLog(const std::string& text);
// MaskCardDataForLog, then CutForLog.
std::string LoggedCopy(const std::string& text);
