// DatawireErrorText: the text of a Datawire error code, "DW:%d %s" of the code as given and the
// row's text. Codes below 1000 are raw ReturnCode values and are looked up 50000 higher (8 reads
// as 50008); a code without a row reads "Unknown Datawire Error". No state; any thread.
#pragma once

#include <cstdint>
#include <string>

std::string DatawireErrorText(int32_t code);
