/*
 * Turns a Datawire code into one line of text by a linear search through a constant table. The
 * search works on a normalised copy of the code, while the output shows the code as the caller
 * passed it.
 */
#include "comms/datawire/DatawireErrorText.h"

#include <cstdio>
#include <iterator>

namespace {

struct SErrorRow {
  int32_t code;
  const char* text;
};

// Rows are keyed by the full code and their order carries no meaning, but each code should appear
// once, since the search stops at the first match.
const SErrorRow kRows[] = {
    {50001, "Invalid Datawire ID (DID) Specified"},
    {50002, "Invalid Packet ID Specified (Datawire)"},
    {50003, "Invalid Destination IP (Datawire)"},
    {50004, "Invalid Destination Port (Datawire)"},
    {50005, "Invalid Data Length (Datawire)"},
    {50006, "Invalid Session ID (Datawire)"},
    {50007, "Socket Error(Datawire)"},
    {50008, "Network or Bad Address (Datawire)"},
    {50009, "Send Error (Datawire)"},
    {50010, "Receive Error (Datawire)"},
    {50011, "Response Timed Out (DataWire)"},
    {50012, "Insane Packet (Datawire)"},
    {50013, "Authentication Error Check MID TID"},
    {50014, "NULL Query (Datawire)"},
    {50015, "NULL Response (Datawire)"},
    {50016, "Server Not Available (Datawire)"},
    {50030, "System is Out of Memory! (Datawire)"},
    {50035, "Invalid Service Name (Datawire)"},
    {50037, "Session Already Exists (Datawire)"},
    {50038, "Service Discovery Unavailable (Datawire)"},
    {50039, "Internal Error (Datawire)"},
    {50040, "The Host Service is not in service (Datawire)"},
    {50041, "XML Error From Datawire - Check TIDS(Parameters)"},
    {50042, "HTTP Error\t(Datawire)"},
    {50043, "Internet Error (Datawire)"},
    {50044, "Bad Url Error (Datawire)"},
    {50045, "No Service (Datawire)"},
    {50046, "XML (Parser) Error From Datawire - Check TIDS(Parameters)"},
    {50047, "Overflow on Request (Datawire)"},
    {50048, "Bad Response (Datawire)"},
    {50049, "Package Stopped (Datawire)"},
    {50050, "Other Error  (Datawire)"},
    {50051, "Overflow on Response (Datawire)"},
    {50052, "Internet Timeout (Datawire)"},
    {50053, "Send Error from Datawire"},
    {50054, "Receive error From Datawire"},
    {50055, "Retry error From Datawire"},
    {50056, "Duplicated Request error From Datawire"},
    {50057, "Failed Request error From Datawire"},
    {50058, "Access Denied error From Datawire"},
    {50059, "Invalid Merchant error From Datawire"},
    {50060, "Data Not Found error From Datawire"},
    {50061, "Lib Expired error From Datawire"},
    {50062, "Invalid Server Cert error From Datawire"},
    {50200, "Host is Busy (Datawire)"},
    {50201, "Host is not Available (Datawire)"},
    {50202, "Unable To Connect Host (Datawire)"},
    {50203, "Host Disconnected (Datawire)"},
    {50204, "Unknown Host Com Error (Datawire)"},
    {50205, "No Response (Datawire)"},
    {50206, "Unable To Send (Datawire)"},
    {50405, "SRP Timeout error From Datawire"},
    {50505, "Network Error From Datawire"},
    {50999, "TimeStamp Expired (Datawire)"},
};

}  // namespace

// Codes from 0 to 999 are moved up by 50000 and larger ones are looked up unchanged: 999 finds row
// 50999, while 1000 stays 1000 and finds none.
std::string DatawireErrorText(int32_t code) {
  // A negative code plus 50000 would land in the table's range, so negatives find no row.
  const int64_t lookUp = code >= 1000 ? code : (code < 0 ? -1 : int64_t{code} + 50000);
  // This text stays in place when the loop ends without a match.
  const char* text = "Unknown Datawire Error";
  for (const SErrorRow& row : kRows) {
    if (row.code == lookUp) {
      text = row.text;
      break;
    }
  }
  // The longest row text is under 80 characters, so prefix and number fit as well; snprintf would
  // cut off a longer text, not write past the buffer.
  char buffer[160];
  // Prints the original code and not the looked-up one: 8 gives "DW:8 Network or Bad Address
  // (Datawire)", and 50008 gives the same text after "DW:50008".
  std::snprintf(buffer, sizeof(buffer), "DW:%d %s", static_cast<int>(code), text);
  return buffer;
}
