// The transaction record's links to the shared services: the crypto service that decrypts a
// lane's payload and encrypts its reply under the lane's session key, and the merchant
// parameters that the host message and the reply read. Each call takes what it needs from the
// service at that moment; nothing here keeps state.
#pragma once

#include <string>

// The merchant parameters the record reads, taken from one copy of the current set.
struct CMerchantValues {
  std::string strMerchantId;     // parameter 1, MERCHANT ID
  std::string strAltMerchantId;  // parameter 2, ALTERNATE MERCHANT ID
  std::string strTerminalId;     // parameter 3, TERMINAL ID
  std::string strCurrency;       // parameter 6, MERCHANT CURRENCY
};

namespace requestservices {

// Decodes hex text two characters a byte (a character outside 0-9 and A-F counts 0).
std::string HexToBytes(const std::string& hex);
// Imports the session-key blob and decrypts the hex payload; false when either fails.
bool DecryptWithSessionKey(const std::string& keyBlob, const std::string& payloadHex, std::string& plain);
// Imports the session-key blob and encrypts the text into upper-case hex; false on failure.
bool EncryptWithSessionKey(const std::string& keyBlob, const std::string& plain, std::string& hexOut);
// Parameters 1, 2, 3 and 6 from one copy of the current merchant parameter set.
CMerchantValues ReadMerchantValues();

}  // namespace requestservices
