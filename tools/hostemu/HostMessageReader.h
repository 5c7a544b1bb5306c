// Reads one ValueLink host message as the server sends it: "SV." and the merchant id, then fields
// separated by FS (0x1C), each a two-character code followed by its value. The emulator works on
// the named fields below; every field is kept in order too, so tests can look at any of them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hostemu {

inline constexpr char kFieldSeparator = '\x1c';

struct CHostMessage {
  bool valid = false;             // "SV." prefix and a message type were found
  std::string merchantId;         // after "SV."
  std::string messageType;        // field 40
  std::string time;               // field 12, HHMMSS
  std::string date;               // field 13, MMDDYYYY
  std::string track2;             // field 35 (swiped)
  std::string account;            // field 70 (keyed)
  std::string merchantTerminal;   // field 42: merchant id and terminal id
  std::string alternateMerchant;  // field 44
  std::string operatorId;         // field 62
  std::string invoice;            // field 15
  std::string refNo;              // field 08
  std::string amount;             // field 04 (minor units), empty when absent
  bool hasAmount = false;
  std::string currency;      // value of field C0
  std::string reversedType;  // field F6 (reversals)
  bool hasReversedType = false;
  std::vector<std::pair<std::string, std::string>> fields;  // every field after the prefix

  // The account number of the card: field 70, or the digits of the track before its separator.
  std::string CardKey() const;
  // First value of a field code; "" when absent.
  std::string Field(const std::string& code) const;
  bool HasField(const std::string& code) const;
};

CHostMessage ReadHostMessage(const std::string& message);

// Every way the message departs from the layout a host expects: the fields in their order
// (40, 12, 13, 35 or 70, 42, 44, 62, [15], [08], [04], C0, [F6]), each value's form, the amount
// field present exactly for the transactions that carry one, F6 last and only in a reversal, and
// no FS at the end. Empty when the message is well formed.
std::vector<std::string> CheckHostMessage(const std::string& message);

// The account number inside track 2 data (";" start sentinel and "=" separator allowed).
std::string AccountFromTrack(const std::string& track2);

}  // namespace hostemu
