// The shared vocabulary of the lane protocol, the ValueLink host message and the merchant
// parameters: immutable text constants, in groups. Code compares incoming text with them
// (exactly, case-sensitive) and builds outgoing text from them; nothing writes to them.
#pragma once

// Card types (10)
inline constexpr char g_CardTypeAMEX[] = "AMEX";
// These are character arrays, so sizeof counts the terminating zero: 5 here, for a text of 4
// characters.
inline constexpr char g_CardTypeVISA[] = "VISA";
// The slash is part of the text, so an incoming "MC" does not equal it.
inline constexpr char g_CardTypeMC[] = "M/C";
inline constexpr char g_CardTypeDCLB[] = "DCLB";
inline constexpr char g_CardTypeCART[] = "CART";
inline constexpr char g_CardTypeDCVR[] = "DCVR";
inline constexpr char g_CardTypeJCB[] = "JCB";
inline constexpr char g_CardTypeOTHER[] = "OTHER";
inline constexpr char g_CardTypeWEX[] = "WEX";
inline constexpr char g_CardTypeVOYAGER[] = "VOYAGER";

// Tender kinds (8)
inline constexpr char g_TenderDebit[] = "Debit";
inline constexpr char g_TenderPersonalCheck[] = "PersonalCheck";
inline constexpr char g_TenderCompanyCheck[] = "CompanyCheck";
inline constexpr char g_TenderFoodstamp[] = "Foodstamp";
inline constexpr char g_TenderCash[] = "Cash";
inline constexpr char g_TenderPrePaid[] = "PrePaid";
// Differs from g_TenderDebit in case alone, and an exact comparison keeps the two apart: code that
// accepts both spellings has to test both constants.
inline constexpr char g_TenderDebitUpper[] = "DEBIT";
inline constexpr char g_TenderRetailUpper[] = "RETAIL";

// Host message identifiers (11)
inline constexpr char g_HostMsgSV[] = "SV.";
// The leading zero belongs to the identifier, so these stay text. Parsed as a number, "0100"
// becomes 100 and loses it; written as a C++ integer literal, 0100 is octal and means 64.
inline constexpr char g_HostMsg0100[] = "0100";
inline constexpr char g_HostMsg0200[] = "0200";
inline constexpr char g_HostMsg0202[] = "0202";
inline constexpr char g_HostMsg0300[] = "0300";
inline constexpr char g_HostMsg0400[] = "0400";
inline constexpr char g_HostMsg0600[] = "0600";
inline constexpr char g_HostMsg0704[] = "0704";
inline constexpr char g_HostMsg0800[] = "0800";
inline constexpr char g_HostMsg0801[] = "0801";
inline constexpr char g_HostMsg0802[] = "0802";

// Result words (4)
inline constexpr char g_ResultValueLinkTimeout[] = "ValueLinkTimeout";
inline constexpr char g_ResultUndeliverableToClient[] = "UndeliverableToClient";
inline constexpr char g_ResultPreviousReversalFailed[] = "PreviousReversalFailed";
// Five zeros, one more than the digits of a host message identifier such as "0100"; compared as
// text, "0" or "0000" does not match.
inline constexpr char g_ResultZeros[] = "00000";

// Request stream words (4)
inline constexpr char g_StreamTransaction[] = "Transaction";
inline constexpr char g_StreamAdmin[] = "Admin";
inline constexpr char g_StreamCorvane[] = "Corvane";
inline constexpr char g_StreamTStream[] = "TStream";

// Request keys (83)
inline constexpr char g_KeyCardType[] = "CardType";
// Values under this key, g_KeyAcctNo or g_KeyCVVData have to be masked before a line goes to
// WriteLog: the log writer's own cuts do not look for these keys.
inline constexpr char g_KeyTrack2[] = "Track2";
inline constexpr char g_KeyAcctNo[] = "AcctNo";
inline constexpr char g_KeyExpDate[] = "ExpDate";
inline constexpr char g_KeyDriversLicense[] = "DriversLicense";
inline constexpr char g_KeyStateCode[] = "StateCode";
inline constexpr char g_KeyDateOfBirth[] = "DateOfBirth";
inline constexpr char g_KeyMICR[] = "MICR";
inline constexpr char g_KeyRoutingNo[] = "RoutingNo";
inline constexpr char g_KeyTranCode[] = "TranCode";
// The log writer erases the first "TranType=Administrative" in a line plus the one character after
// it, 24 characters in all, using its own copy of the text. If this key changes and that copy does
// not, the marker stays in the log.
inline constexpr char g_KeyTranType[] = "TranType";
inline constexpr char g_KeyPurchase[] = "Purchase";
inline constexpr char g_KeyCashBack[] = "CashBack";
inline constexpr char g_KeyTax[] = "Tax";
inline constexpr char g_KeyCustomerCode[] = "CustomerCode";
inline constexpr char g_KeyAuthorize[] = "Authorize";
inline constexpr char g_KeyGratuity[] = "Gratuity";
inline constexpr char g_KeySelection[] = "Selection";
inline constexpr char g_KeyAccountSource[] = "AccountSource";
// Also the tail of g_KeyFleetPINBlock, as g_KeyDervdKey is of g_KeyFleetDervdKey. Match keys by
// their whole name: a substring search for "PINBlock" also hits "FleetPINBlock".
inline constexpr char g_KeyPINBlock[] = "PINBlock";
inline constexpr char g_KeyDervdKey[] = "DervdKey";
inline constexpr char g_KeyMACValue[] = "MACValue";
inline constexpr char g_KeySequenceNo[] = "SequenceNo";
inline constexpr char g_KeyPinPadSerialNo[] = "PinPadSerialNo";
inline constexpr char g_KeyReversalQueNo[] = "ReversalQueNo";
inline constexpr char g_KeyAuthCode[] = "AuthCode";
inline constexpr char g_KeyRefNo[] = "RefNo";
inline constexpr char g_KeyInvoiceNo[] = "InvoiceNo";
inline constexpr char g_KeyVoucherNo[] = "VoucherNo";
inline constexpr char g_KeyAddress[] = "Address";
inline constexpr char g_KeyZip[] = "Zip";
inline constexpr char g_KeyShiftID[] = "ShiftID";
inline constexpr char g_KeyTerminalName[] = "TerminalName";
inline constexpr char g_KeyMerchantID[] = "MerchantID";
inline constexpr char g_KeyTerminalID[] = "TerminalID";
inline constexpr char g_KeyOperatorID[] = "OperatorID";
inline constexpr char g_KeyMemo[] = "Memo";
inline constexpr char g_KeyAcqRefData[] = "AcqRefData";
inline constexpr char g_KeyCVVData[] = "CVVData";
inline constexpr char g_KeyCVVResult[] = "CVVResult";
inline constexpr char g_KeyAVSResult[] = "AVSResult";
inline constexpr char g_KeyDuplicate[] = "Duplicate";
inline constexpr char g_KeyName[] = "Name";
inline constexpr char g_KeyBatchNo[] = "BatchNo";
inline constexpr char g_KeyBatchItemCount[] = "BatchItemCount";
inline constexpr char g_KeyNetBatchTotal[] = "NetBatchTotal";
// Eight keys come from three choices: Credit or Debit, Purchase or Return, Count or Amount. Each
// count is followed by its amount.
inline constexpr char g_KeyCreditPurchaseCount[] = "CreditPurchaseCount";
inline constexpr char g_KeyCreditPurchaseAmount[] = "CreditPurchaseAmount";
inline constexpr char g_KeyCreditReturnCount[] = "CreditReturnCount";
inline constexpr char g_KeyCreditReturnAmount[] = "CreditReturnAmount";
inline constexpr char g_KeyDebitPurchaseCount[] = "DebitPurchaseCount";
inline constexpr char g_KeyDebitPurchaseAmount[] = "DebitPurchaseAmount";
inline constexpr char g_KeyDebitReturnCount[] = "DebitReturnCount";
inline constexpr char g_KeyDebitReturnAmount[] = "DebitReturnAmount";
inline constexpr char g_KeyDriverNumber[] = "DriverNumber";
inline constexpr char g_KeyVehicleNumber[] = "VehicleNumber";
inline constexpr char g_KeyOdometerReading[] = "OdometerReading";
inline constexpr char g_KeyFleetPINBlock[] = "FleetPINBlock";
inline constexpr char g_KeyFleetDervdKey[] = "FleetDervdKey";
// Five groups of four keys, with the item number as the last character. Numbering starts at 1, so
// a loop from index 0 has to add one: index 0 is "ItemCode1", index 4 is "ItemCode5".
inline constexpr char g_KeyItemCode1[] = "ItemCode1";
inline constexpr char g_KeyItemQuantity1[] = "ItemQuantity1";
inline constexpr char g_KeyItemUnitCost1[] = "ItemUnitCost1";
inline constexpr char g_KeyItemTotal1[] = "ItemTotal1";
inline constexpr char g_KeyItemCode2[] = "ItemCode2";
inline constexpr char g_KeyItemQuantity2[] = "ItemQuantity2";
inline constexpr char g_KeyItemUnitCost2[] = "ItemUnitCost2";
inline constexpr char g_KeyItemTotal2[] = "ItemTotal2";
inline constexpr char g_KeyItemCode3[] = "ItemCode3";
inline constexpr char g_KeyItemQuantity3[] = "ItemQuantity3";
inline constexpr char g_KeyItemUnitCost3[] = "ItemUnitCost3";
inline constexpr char g_KeyItemTotal3[] = "ItemTotal3";
inline constexpr char g_KeyItemCode4[] = "ItemCode4";
inline constexpr char g_KeyItemQuantity4[] = "ItemQuantity4";
inline constexpr char g_KeyItemUnitCost4[] = "ItemUnitCost4";
inline constexpr char g_KeyItemTotal4[] = "ItemTotal4";
inline constexpr char g_KeyItemCode5[] = "ItemCode5";
inline constexpr char g_KeyItemQuantity5[] = "ItemQuantity5";
inline constexpr char g_KeyItemUnitCost5[] = "ItemUnitCost5";
inline constexpr char g_KeyItemTotal5[] = "ItemTotal5";
inline constexpr char g_KeyQuery[] = "Query";
inline constexpr char g_KeyNumFields[] = "NumFields";
inline constexpr char g_KeySpecial[] = "Special";
inline constexpr char g_KeyRawReversalReason[] = "RawReversalReason";

// TranType words (7)
inline constexpr char g_TranTypeAdministrative[] = "Administrative";
inline constexpr char g_TranTypeCredit[] = "Credit";
// The same text as g_TenderDebit but a separate array. Using == on the two constants compares
// addresses and gives false; with one side made a std::string the characters are compared and the
// result is true.
inline constexpr char g_TranTypeDebit[] = "Debit";
inline constexpr char g_TranTypeCanadianDebit[] = "CanadianDebit";
inline constexpr char g_TranTypeEBT[] = "EBT";
inline constexpr char g_TranTypeCheckAuth[] = "CheckAuth";
inline constexpr char g_TranTypePrePaid[] = "PrePaid";

// Entry and account words (6)
inline constexpr char g_EntryReader[] = "Reader";
inline constexpr char g_EntryKeyed[] = "Keyed";
inline constexpr char g_EntryContactless[] = "Contactless";
inline constexpr char g_EntrySavings[] = "Savings";
// An exact comparison treats "Checking" and "Chequing" as unrelated words, so neither constant
// covers the other spelling.
inline constexpr char g_EntryChecking[] = "Checking";
inline constexpr char g_EntryChequing[] = "Chequing";

// TranCode words (31)
inline constexpr char g_TranCodeSale[] = "Sale";
// Contains "Sale", as "VoidSale" and "ReverseSale" do. Compare the whole word: a substring test
// for g_TranCodeSale would take a void for a sale.
inline constexpr char g_TranCodeNoNSFSale[] = "NoNSFSale";
inline constexpr char g_TranCodeReturn[] = "Return";
inline constexpr char g_TranCodeReload[] = "Reload";
inline constexpr char g_TranCodeVoidSale[] = "VoidSale";
inline constexpr char g_TranCodeVoidReturn[] = "VoidReturn";
inline constexpr char g_TranCodeVoidReload[] = "VoidReload";
inline constexpr char g_TranCodePreAuth[] = "PreAuth";
inline constexpr char g_TranCodeVoiceAuth[] = "VoiceAuth";
// Begins with the whole of g_TranCodePreAuth, so a prefix test for "PreAuth" would also accept
// this word.
inline constexpr char g_TranCodePreAuthCapture[] = "PreAuthCapture";
inline constexpr char g_TranCodeAuthOnly[] = "AuthOnly";
inline constexpr char g_TranCodeOverride[] = "Override";
inline constexpr char g_TranCodeAdjust[] = "Adjust";
// An actual word to compare with, not the absence of one: an empty TranCode does not equal "None".
inline constexpr char g_TranCodeNone[] = "None";
inline constexpr char g_TranCodeIllegible[] = "Illegible";
inline constexpr char g_TranCodeBalance[] = "Balance";
inline constexpr char g_TranCodeCashOut[] = "CashOut";
inline constexpr char g_TranCodeVoucher[] = "Voucher";
inline constexpr char g_TranCodeVoucherReturn[] = "VoucherReturn";
inline constexpr char g_TranCodeIssue[] = "Issue";
inline constexpr char g_TranCodeVoidIssue[] = "VoidIssue";
inline constexpr char g_TranCodeReverseSale[] = "ReverseSale";
inline constexpr char g_TranCodeReverseReturn[] = "ReverseReturn";
inline constexpr char g_TranCodeBatchClear[] = "BatchClear";
inline constexpr char g_TranCodeBatchClose[] = "BatchClose";
inline constexpr char g_TranCodeBatchSummary[] = "BatchSummary";
inline constexpr char g_TranCodeItemDetail[] = "ItemDetail";
inline constexpr char g_TranCodeKeyChange[] = "KeyChange";
inline constexpr char g_TranCodeServerVersion[] = "ServerVersion";
inline constexpr char g_TranCodeSQLQuery[] = "SQLQuery";
inline constexpr char g_TranCodePellwick[] = "Pellwick";

// Parameter type codes (the format of each merchant parameter).
inline constexpr char g_ParamTypeNS1[] = "NS1";
inline constexpr char g_ParamTypeYN1[] = "YN1";
inline constexpr char g_ParamTypeAN1[] = "AN1";
// Differs from g_ParamTypeAN1 only in the last character, so a comparison has to cover all three.
inline constexpr char g_ParamTypeAN2[] = "AN2";

// The number of the last merchant parameter, and the bounds of the parameter numbers.
inline constexpr int LAST_PARAM_NUMBER = 21;
// Both bounds are inclusive: 0 to 21 makes 22 numbers, so a table indexed by parameter number
// needs g_LastParamNumber + 1 entries and a loop over them runs while i <= g_LastParamNumber.
inline constexpr int g_FirstParamNumber = 0;
// Takes its value from LAST_PARAM_NUMBER, so a change there moves this bound too.
inline constexpr int g_LastParamNumber = LAST_PARAM_NUMBER;
