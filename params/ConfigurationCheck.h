// The check made before any interface starts: a parameter set still equal to the default set
// means no download has ever succeeded, so the merchant is told to run one and nothing starts.
#pragma once

#include <string>

#include "params/ParamMap.h"

class CParamStore;

// True when the current set of g_ParamStore differs from the default set; otherwise shows
// "Configuration not Set! - Use Setup | Merchant Parameters", waits for OK and returns false.
bool CheckConfiguration();
// The same check on the given store.
bool CheckConfiguration(const CParamStore& store);
// True when a set of these parameters and this version is the default set: the same entries
// and the same version (a set of other values, or of another version, counts as configured).
bool IsDefaultSet(const CParamMap& params, const std::string& version);
// True when both maps hold the same numbers with the same name, value and format.
bool CompareParameterMaps(const CParamMap& first, const CParamMap& second);
