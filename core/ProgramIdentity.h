// The program's fixed identity texts, each written here once: the version text of the start-up
// log line, the tray tip, the About box and the portal's requests; the names the program is known
// by outside itself (the single-instance lock, the settings section, the log folder, the working
// folder's lock file). The title of every message box is the platform's kMessageBoxTitle.
#pragma once

#include "platform/MessageBox.h"

inline constexpr char kVersionText[] = "VL 5.04";
inline constexpr const char* kApplicationTitle = platform::kMessageBoxTitle;
inline constexpr char kRegistryKeyName[] = "Corvane Applications";
// The desktop program's single-instance lock: one window per user session.
inline constexpr char kInstanceLockName[] = "TessgateTcp";
// The log folder, relative to the working folder.
inline constexpr char kLogFolderName[] = "CORVANE_LOGS";
// One server per working folder: the lock file in it, holding the server's process id.
inline constexpr char kFolderLockFileName[] = "tessgate.lock";
