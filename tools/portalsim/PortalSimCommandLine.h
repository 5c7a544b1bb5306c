// The portal-sim program's command line and settings file, and the lines it prints for each
// exchange. Kept in the library so the tests can read a command line the way the program does.
//
// Settings file (tessgate.ini layout; the server's own file serves):
//   [crypto]    portal_passphrase, passphrase_even_add, passphrase_odd_add (required unless
//               given on the command line)
//   [portalsim] device_id, machine_id (what DEVID and MACHINE_ID must be; empty: anything
//               non-empty), send_time_skew (seconds, negative: no clock comparison),
//               message_wait_ms, silence_ms, record_size (bytes per TLS record, 0: one
//               record per message)
#pragma once

#include <string>
#include <vector>

#include "tools/portalsim/PortalParameters.h"
#include "tools/portalsim/PortalSimulator.h"

namespace portalsim {

struct CPortalSimCommandLine {
  CPortalSimOptions options;
  CParameterValues values = DefaultParameterValues();
  CPortalFault fault;
  std::string caOut;     // where the CA chain PEM goes (required)
  std::string portFile;  // where the port number goes ("" when not asked for)
  int connections = 0;   // exchanges to serve before ending; 0: until stopped
};

// Usage text for --help and errors.
std::string PortalSimUsage();

// Reads the arguments (argv[0] excluded) and the files they name. False with a text in *error.
bool ParsePortalSimCommandLine(const std::vector<std::string>& arguments, CPortalSimCommandLine* commandLine,
                               std::string* error);

// The lines printed for one exchange: whether the request was as it should be, each mismatch,
// and the outcome the client sent.
std::string DescribeExchange(size_t number, const CPortalExchange& exchange);

}  // namespace portalsim
