// Sends bytes in full on a blocking socket (as many send calls as it takes); false when the
// connection failed first. Shared by the simulator's connections and its control channel.
#pragma once

#include <string>

#include "platform/Socket.h"

namespace dwsim {

inline bool SendAll(platform::SOCKET socket, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    int n = platform::SendBytes(socket, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace dwsim
