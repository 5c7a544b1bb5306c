// CParamDownloadResult: checks the reply body of a parameter download from the portal against
// the local definitions of the 22 parameters (the names and formats of the current set) and
// yields the new parameter map, or the first failure as a "Parm#" message, together with the
// portal's answer to the client's challenge (item "500") and its error text (item "510"). It
// stores and logs nothing; the portal client decides what to do with the result.
#pragma once

#include <string>

#include "params/ParamMap.h"
#include "params/ParamSettings.h"

class CParamDownloadResult {
public:
  CParamDownloadResult() = default;
  virtual ~CParamDownloadResult() = default;

  // Judges the body by the current set of g_ParamStore. True with all 22 entries in `params`;
  // false with `params` empty and the reason in the message, or, after a portal error, in the
  // error text (the message then stays empty).
  bool ParseParamDownload(const std::string& body, CParamMap& params);
  // The same check against the given local definitions.
  bool ParseParamDownload(const std::string& body, const CParamSettings& local, CParamMap& params);

  const std::string& GetAnswer() const { return m_answer; }
  const std::string& GetError() const { return m_error; }
  const std::string& GetMessage() const { return m_message; }

private:
  bool Fail(const std::string& message);

  std::string m_answer;
  std::string m_error;
  std::string m_message;
};
