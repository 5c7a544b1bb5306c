/*
 * Maps an error number to its fixed text by binary search in a constant table. The search relies
 * on the rows' ascending order, so a new row has to go in at its numeric place; put elsewhere, it
 * or its neighbours might not be found. The table is never changed, so lookups share no mutable
 * state.
 */
#include "engine/CmdResponseCodes.h"

#include <algorithm>
#include <iterator>

namespace {

// One table row. The text points to a string literal, which lives as long as the program, so rows
// own nothing and the whole table can be a compile-time constant.
struct CErrorRow {
  int code;
  const char* text;
};

// Sorted by code.
constexpr CErrorRow kErrorTexts[] = {
    {100, "Card Type Not Accepted"},
    {1001, "General Failure."},
    {1003, "Invalid Command Format."},
    {1004, "Insufficient Fields "},
    {1006, "ValueLink API Not Initialized."},
    {1007, "Timeout on Response"},
    {1010, "User Abort."},
    {1011, "Empty command string."},
    {1500, "Database Error."},
    {4001, "ValueLink Response Length Error(too short)."},
    {4002, "Unable to parse response from ValueLink(Tran Type not distinguishable)."},
    {4003, ""},
    {4004, "Weak Encryption Request NOT supported."},
    {4005, "Clear Text Request NOT supported."},
    {4006, "Old Client NOT Supported"},
    {4010, "Unrecognized Request Format."},
    {4011, "Error occured while decrypting request."},
    {4012, "Debit Transactions CANNOT be voided."},
    {4013, "Record Already Voided."},
    {4014, "Record NOT FOUND."},
    {4017, "Invalid Check Digit. Check Acct Number."},
    {4018, "Merchant ID Missing."},
    {4019, "TStream Type Missing."},
    {4020, "Internal Server Error! Could Not Encrypt Response CALL PROVIDER."},
    {4021, "Data MUST BE Magnetically Entered."},
    {4022, "Invoice Number Missing."},
    {4023, "Reference Number Missing."},
    {4024, "Internal Server Error - Auth Thread Failed to Start Retry Trans/Restart Brimtoll!"},
    {4026, "EBT Transacations Cannot be modified."},
    {4027, "Brimtoll is Being Requested to ShutDown Restart Brimtoll!"},
    {4028, "Data MUST BE MICR ID."},
    {4029, "Merchant Category does not support this Transaction!"},
    {4030, "Pin Pad Serial Number Missing"},
    {4101, "This TranType MUST BE sent to Port 9000."},
    {4102, "This TranType MUST BE sent to Port 9100."},
    {100201, "Transaction Type"},
    {100202, "Operator Id"},
    {100203, "Memo"},
    {100204, "Account Number"},
    {100205, "Expiration Date"},
    {100206, "Auth Code"},
    {100207, "Reference Number"},
    {100208, "Auth Amount"},
    {100209, "Cash Back Amount"},
    {100210, "Gratuity Amount"},
    {100211, "Purchase Amount"},
    {100212, "Mag Stripe"},
    {100213, "Pin Block"},
    {100214, "DervdKey"},
    {100215, "State Code"},
    {100216, "Date of Birth"},
    {100217, "CheckType"},
    {100218, "Routing #"},
    {100219, "Invalid TranCode."},
    {100220, "Merchant ID."},
    {100221, "TStream Type."},
    {100222, "Batch Number"},
    {100223, "Batch Item Count."},
    {100224, "MICR Input Type"},
    {100225, "Driver's License"},
    {100226, "Sequence Number"},
    {100228, "Card Type"},
    {100229, "Voucher No"},
    {100230, "Tax Amount"},
    {100231, "MAC Value"},
    {100232, "Account Selection"},
    {100233, "Sequence Number"},
    {100239, "Item Code"},
    {100240, "Item Quantity"},
    {100241, "Unit Cost"},
    {100242, "Invalid Field TerminalID"},
    {100243, "Pin Pad Serial Number"},
    {100244, "Total Item Cost"},
};

}  // namespace

// When the code has no row, text keeps what the caller had in it, so the result must be checked
// before text is used. A true result does not promise a non-empty text: 4003 succeeds with "".
bool LookupErrorText(int code, std::string& text) {
  // Finds the first row whose code is not below the one wanted. For 1002, which has no row, that
  // is the row of 1003.
  auto it = std::lower_bound(std::begin(kErrorTexts), std::end(kErrorTexts), code,
                             [](const CErrorRow& row, int c) { return row.code < c; });
  // The end test must come first, as a code above 100244 leaves no row to read; the second test
  // turns down a neighbour such as 1003 found for 1002.
  if (it == std::end(kErrorTexts) || it->code != code) return false;
  text = it->text;
  return true;
}
