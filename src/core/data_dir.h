#pragma once

#include <filesystem>

namespace quillon {

// The application data folder: "APPDATA" joined with "Quillon" when that variable is set
// (so tests and portable installs can point it anywhere), else the platform's per-user
// configuration folder. Created, with its parents, on every call, the folder itself for its
// user only (the log and the settings are nobody else's business); a failure to create it
// is ignored and surfaces in the file operation that follows.
std::filesystem::path app_data_dir();

}  // namespace quillon
