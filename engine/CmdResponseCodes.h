// The numbered error codes that reach a lane in an error reply, and their texts. A code from
// 100201 to 100244 is an invalid request field; its reply text carries "Invalid Field - " first.
#pragma once

#include <string>

enum : int {
  ERR_CARD_TYPE_NOT_ACCEPTED = 100,
  ERR_NOT_LOADED = 1000,  // a record that was never loaded; has no text of its own
  ERR_GENERAL_FAILURE = 1001,
  ERR_INVALID_COMMAND_FORMAT = 1003,
  ERR_USER_ABORT = 1010,
  ERR_TRANSPORT = 4003,  // the text is the record's transport error text
  ERR_WEAK_ENCRYPTION = 4004,
  ERR_CLEAR_TEXT_REQUEST = 4005,
  ERR_OLD_CLIENT = 4006,
  ERR_UNRECOGNIZED_FORMAT = 4010,
  ERR_DECRYPT_REQUEST = 4011,
  ERR_MERCHANT_ID_MISSING = 4018,
  ERR_TSTREAM_MISSING = 4019,
  ERR_ENCRYPT_RESPONSE = 4020,
  ERR_INVOICE_MISSING = 4022,
  ERR_REFNO_MISSING = 4023,
  ERR_AUTH_THREAD_FAILED = 4024,
  ERR_SHUTTING_DOWN = 4027,
  ERR_UNDEFINED = 8888,
  ERR_FIELD_FIRST = 100201,
  ERR_FIELD_TRANSACTION_TYPE = 100201,
  ERR_FIELD_ACCOUNT_NUMBER = 100204,
  ERR_FIELD_EXPIRATION_DATE = 100205,
  ERR_FIELD_AUTH_CODE = 100206,
  ERR_FIELD_AUTH_AMOUNT = 100208,
  ERR_FIELD_PURCHASE_AMOUNT = 100211,
  ERR_FIELD_TRANCODE = 100219,
  ERR_FIELD_TSTREAM = 100221,
  ERR_FIELD_LAST = 100244,
};

// The table text of a code, without the "Invalid Field - " prefix; false for a code without a
// row (4003 has a row but no fixed text: its text comes from the record).
bool LookupErrorText(int code, std::string& text);
