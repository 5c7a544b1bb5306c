// The logged copy of a lane request or of a reply frame sent to a lane: card data masked in place
// and the copy bounded, the same way as every other logged lane document (engine/LogMask.h).
#pragma once

#include <string>

std::string MaskRequestForLog(const std::string& requestText);
