// Where the server keeps its key containers: the folder named by the setting
// [crypto] key_store_dir, or a per-user data folder. Only the crypto provider writes there.
#pragma once

#include <string>

namespace platform {

// The folder resolved under the working folder and made absolute (from the current directory
// when the working folder itself is relative), so the file functions, which resolve every path
// they are given, do not resolve it a second time.
std::string AbsoluteFolder(const std::string& folder);

// The key store folder, always an absolute path: [crypto] key_store_dir (resolved under the
// working folder when relative), else $XDG_DATA_HOME/tessgate when XDG_DATA_HOME is an absolute path, else
// ~/.local/share/tessgate. The folder is not created here.
std::string GetKeyStoreFolder();

// Creates the folder and any missing parents, new ones with mode 0700 (owner only). True when
// the folder exists afterwards; errno of the failed step in *error otherwise.
bool CreatePrivateFolder(const std::string& folder, int* error = nullptr);

}  // namespace platform
