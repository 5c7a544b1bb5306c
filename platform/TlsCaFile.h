// The check of a CA file before it extends the TLS credentials' trust store: why a PEM file of
// CA certificates cannot serve (it does not exist, cannot be read, is no PEM, holds no
// certificate), in words a start-up message can name.
#pragma once

#include <string>

namespace platform {

// "" when the file at path reads as PEM and holds at least one certificate; otherwise the reason,
// a clause that follows the file's name ("does not exist", "cannot be read: Permission denied").
std::string CaFileProblem(const std::string& path);

}  // namespace platform
