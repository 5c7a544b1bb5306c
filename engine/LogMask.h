// The logged copy of a lane document: card data masked and the text bounded. Every log line that
// carries a request, a reply frame or a reply document goes through LoggedCopy, so the same text
// is masked the same way wherever it appears (a request, the envelope header that a reply echoes
// in its UserTraceData, a whole reply document). The logger itself does not mask card data; the
// parameter dump and the host side's own lines have masks of their own.
//
// Masking overwrites characters with 'X' in place, so the logged text keeps its length:
// - A card field, wherever its key occurs (each occurrence; the key in any case, blanks allowed
//   between it and its '='): "Track2=" keeps each '=' and the (at most four) characters before
//   the first one; "Track1=" keeps the last (at most four) digits of the card number before its
//   first '^'; "AcctNo=" keeps its last four characters; "ExpDate=" and "CVVData=" keep nothing.
//   A value runs to the next FS or the end of the text, and inside an XML element to the
//   element's closing tag, so the tags after it stay readable.
// - The value of each RefNo element keeps only its closing "****".
// - As a backstop for card numbers under any other key or in the envelope header, every run of
//   13 or more digits keeps only its last four. Amounts, STANs, invoice, merchant and terminal
//   numbers are shorter and stay readable.
#pragma once

#include <cstddef>
#include <string>

// The longest part of one message that a log line keeps.
inline constexpr size_t kMaxLoggedMessageBytes = 4096;
// The shortest run of digits that the backstop takes for a card number.
inline constexpr size_t kMinCardNumberDigits = 13;

// The text with its card data masked (same length).
std::string MaskCardDataForLog(const std::string& text);
// A text longer than kMaxLoggedMessageBytes keeps its start and says how many bytes it lost
// ("... [n more bytes not logged]"); a key block or challenge answer the cut opened is dropped
// from its opening mark on, so the logger's own cuts still find nothing of it.
std::string CutForLog(const std::string& text);
// MaskCardDataForLog, then CutForLog: the one form in which a lane document is logged.
std::string LoggedCopy(const std::string& text);
