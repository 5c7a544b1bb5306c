// The text of a system error code, as FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM) returns it in
// the neutral language: the message followed by CR LF, or "" when the system has no text.
// Each service layer registers the codes it can produce.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

std::string GetSystemErrorText(uint32_t code);

// Adds texts for codes (without the trailing CR LF, which is added). Later rows for the same
// code replace earlier ones. Call during start-up, before threads that read texts run.
struct SystemErrorRow {
  uint32_t code;
  const char* text;
};
void RegisterSystemErrorTexts(const SystemErrorRow* rows, size_t count);

}  // namespace platform
