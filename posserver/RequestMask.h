// The logged copy of a lane request: card data is overwritten with 'X' in place (the text keeps
// its length) wherever "Track2=", "AcctNo=", "ExpDate=" or "CVVData=" occurs. The logger itself
// does not mask card data, so the request log line relies on this.
#pragma once

#include <string>

std::string MaskRequestForLog(const std::string& requestText);
