#pragma once
// Starting the program when the user logs in, the "start at login" switch: an XDG autostart
// entry on Linux ($XDG_CONFIG_HOME/autostart/quillon.desktop), the per-user Run key on
// Windows. One file per platform, chosen by CMake. Calls may come from any thread; callers
// make one at a time (the API holds the settings lock around them).

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace quillon {

// Whether the page offers the switch on this build and session.
bool start_at_login_offered();

// Writes (on) or removes (off) the entry that starts the running program at login; an
// error, starting "autostart: ", when it could not.
Status write_start_at_login(bool on);

#ifndef _WIN32
// The entry's "Exec" value that runs `program` without arguments, quoted and escaped as the
// Desktop Entry rules want it (spaces, quotes, "$", "`" and backslashes included); nothing
// for a path holding a control character or "%", which an entry cannot carry safely.
std::optional<std::string> autostart_exec_value(const std::filesystem::path& program);
// Where the entry goes: the autostart folder of the user's configuration folder.
std::optional<std::filesystem::path> autostart_entry_path();
#endif

}  // namespace quillon
