/*
 * Forwards lane text to LoggedCopy and returns the masked, bounded result.
 */
#include "posserver/RequestMask.h"

#include "engine/LogMask.h"

std::string MaskRequestForLog(const std::string& requestText) { return LoggedCopy(requestText); }
