/*
 * Turns the program's arguments and settings file into one CPortalSimCommandLine, and turns a
 * finished exchange into printed text. Values that a settings file may also hold are set aside
 * while the arguments are read and applied afterwards, so the order of the arguments does not
 * matter for them. Checks that need the merged result, such as the pass phrase length, follow, and
 * the value file is loaded last. On failure the output structure may already be partly filled, so
 * it should be used only after a true result.
 */
#include "tools/portalsim/PortalSimCommandLine.h"

#include <filesystem>
#include <optional>
#include <tuple>

#include "platform/Settings.h"

namespace portalsim {

namespace {

// Nine characters at most fit a 32-bit long. The used count refuses trailing text such as "12x",
// which stol alone would read as 12. *value may already be changed when the range check fails.
bool ReadNumber(const std::string& text, long min, long max, long* value) {
  if (text.empty() || text.size() > 9) return false;
  size_t used = 0;
  try {
    *value = std::stol(text, &used);
  } catch (...) {
    return false;
  }
  return used == text.size() && *value >= min && *value <= max;
}

bool ApplySettings(const std::string& path, CPortalSimCommandLine* line, std::string* error) {
  // The error_code overload reports a failing file system call as false instead of throwing.
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(path, ignored)) {
    *error = "cannot read settings file " + path;
    return false;
  }
  platform::CSettings settings;
  if (!settings.LoadFile(path, error)) return false;
  CPortalSimOptions& options = line->options;
  options.passPhrase = settings.GetOr("crypto", "portal_passphrase", options.passPhrase);
  // The current options serve as fallbacks, so a key missing from the file leaves its option as it
  // was. record_size is the exception: its fallback is 0.
  std::optional<long> even = settings.GetInt("crypto", "passphrase_even_add", options.evenAdd, 0, 255, error);
  std::optional<long> odd = settings.GetInt("crypto", "passphrase_odd_add", options.oddAdd, 0, 255, error);
  std::optional<long> skew =
      settings.GetInt("portalsim", "send_time_skew", options.sendTimeSkewSeconds, -1, 86400 * 366, error);
  std::optional<long> wait = settings.GetInt("portalsim", "message_wait_ms", options.messageWaitMs, 1, 600000, error);
  std::optional<long> silence = settings.GetInt("portalsim", "silence_ms", options.silenceMs, 1, 3600000, error);
  std::optional<long> recordSize = settings.GetInt("portalsim", "record_size", 0, 0, 16384, error);
  // All six numbers must be present before the first one is stored, because the optionals are
  // dereferenced below without another check.
  if (!even || !odd || !skew || !wait || !silence || !recordSize) return false;
  options.recordSize = static_cast<size_t>(*recordSize);
  options.evenAdd = static_cast<unsigned>(*even);
  options.oddAdd = static_cast<unsigned>(*odd);
  options.sendTimeSkewSeconds = static_cast<int>(*skew);
  options.messageWaitMs = static_cast<int>(*wait);
  options.silenceMs = static_cast<int>(*silence);
  options.expectedDeviceId = settings.GetOr("portalsim", "device_id", options.expectedDeviceId);
  options.expectedMachineId = settings.GetOr("portalsim", "machine_id", options.expectedMachineId);
  return true;
}

// "NAME" or "NAME:PARAMETER".
bool ReadFault(const std::string& text, CPortalFault* fault) {
  const size_t colon = text.find(':');
  // Without a colon, substr(0, npos) is the whole text, so "bad-value" and "bad-value:7" share
  // this lookup.
  const std::optional<EPortalFault> kind = FaultByName(text.substr(0, colon));
  if (!kind) return false;
  fault->kind = *kind;
  // The fault's parameter keeps the value it had, 3 unless something set it before.
  if (colon == std::string::npos) return true;
  long parameter = 0;
  if (!ReadNumber(text.substr(colon + 1), 0, kParameterCount - 1, &parameter)) return false;
  fault->parameter = static_cast<int>(parameter);
  return true;
}

}  // namespace

std::string PortalSimUsage() {
  std::string faults;
  // Walks the enum by number, so its values must stay contiguous. A fault added after
  // SilentInsideReply appears in the usage only when this bound moves with it.
  for (int kind = static_cast<int>(EPortalFault::None); kind <= static_cast<int>(EPortalFault::SilentInsideReply);
       ++kind)
    faults += std::string(faults.empty() ? "" : ", ") + FaultName(static_cast<EPortalFault>(kind));
  return "usage: portal-sim --ca-out FILE [--settings FILE] [--values FILE] [--passphrase TEXT]\n"
         "                  [--even-add N] [--odd-add N] [--device-id ID] [--machine-id ID]\n"
         "                  [--fault NAME[:PARAMETER]] [--fault-text TEXT] [--fault-value VALUE]\n"
         "                  [--port-file FILE] [--connections N]\n"
         "faults: " +
         faults + "\n";
}

bool ParsePortalSimCommandLine(const std::vector<std::string>& arguments, CPortalSimCommandLine* line,
                               std::string* error) {
  std::string valuesFile;
  // An optional tells an option that was not given from one given as empty text: --device-id ""
  // clears an ID from the settings file.
  std::optional<std::string> passPhrase, evenAdd, oddAdd, deviceId, machineId;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    // Each option takes a value, so a name in the last position is incomplete. The value itself is
    // not examined here and may start with "--".
    if (i + 1 >= arguments.size() || name.rfind("--", 0) != 0) {
      *error = "unknown or incomplete argument " + name;
      return false;
    }
    const std::string& value = arguments[++i];
    long number = 0;
    if (name == "--settings") {
      // Applied at once, so with several --settings the later file builds on the earlier one.
      if (!ApplySettings(value, line, error)) return false;
    } else if (name == "--values") {
      valuesFile = value;
    } else if (name == "--ca-out") {
      line->caOut = value;
    } else if (name == "--port-file") {
      line->portFile = value;
    } else if (name == "--passphrase") {
      passPhrase = value;
    } else if (name == "--even-add") {
      evenAdd = value;
    } else if (name == "--odd-add") {
      oddAdd = value;
    } else if (name == "--device-id") {
      deviceId = value;
    } else if (name == "--machine-id") {
      machineId = value;
    } else if (name == "--fault") {
      // Sets only the kind and the parameter, so --fault-text and --fault-value may come before or
      // after --fault.
      if (!ReadFault(value, &line->fault)) {
        *error = "unknown fault " + value;
        return false;
      }
    } else if (name == "--fault-text") {
      line->fault.text = value;
    } else if (name == "--fault-value") {
      line->fault.value = value;
    } else if (name == "--connections" && ReadNumber(value, 0, 1000000, &number)) {
      line->connections = static_cast<int>(number);
    } else {
      *error = "unknown or bad argument " + name;
      return false;
    }
  }
  // The command line wins over the settings file, whatever the order.
  CPortalSimOptions& options = line->options;
  if (passPhrase) options.passPhrase = *passPhrase;
  // Both constants go through one range check. given points to an optional, so one star reaches
  // the optional and two reach its text.
  for (auto [given, target, what] :
       {std::tuple{&evenAdd, &options.evenAdd, "--even-add"}, std::tuple{&oddAdd, &options.oddAdd, "--odd-add"}}) {
    if (!*given) continue;
    long number = 0;
    if (!ReadNumber(**given, 0, 255, &number)) {
      *error = std::string("bad ") + what + ": 0 to 255";
      return false;
    }
    *target = static_cast<unsigned>(number);
  }
  if (deviceId) options.expectedDeviceId = *deviceId;
  if (machineId) options.expectedMachineId = *machineId;
  // Checked after the merge, since either source may supply the pass phrase.
  if (options.passPhrase.empty() || options.passPhrase.size() > 100) {
    *error = "the portal pass phrase ([crypto] portal_passphrase or --passphrase) must be 1 to 100 characters";
    return false;
  }
  if (line->caOut.empty()) {
    *error = "--ca-out FILE is required";
    return false;
  }
  // Loaded over the defaults already in line->values, so parameters the file does not name keep
  // them.
  return valuesFile.empty() || LoadValueFile(valuesFile, &line->values, error);
}

std::string DescribeExchange(size_t number, const CPortalExchange& exchange) {
  std::string text = "exchange " + std::to_string(number) + ": ";
  if (!exchange.handshakeDone) return text + "TLS handshake did not complete\n";
  // A request that never arrived is recorded as a mismatch without being checked, so this line can
  // be followed by a mismatch line.
  if (!exchange.requestChecked)
    text += "no request checked\n";
  else if (exchange.mismatches.empty())
    text += "request as expected\n";
  else
    text += std::to_string(exchange.mismatches.size()) + " mismatch(es)\n";
  for (const std::string& mismatch : exchange.mismatches) text += "  mismatch: " + mismatch + "\n";
  text += "  outcome: " + exchange.Outcome() + "\n";
  return text;
}

}  // namespace portalsim
