#pragma once
// The few operating-system services the portable modules need, implemented once per
// platform (platform_posix.cpp, platform_win.cpp) and chosen by CMake.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quillon::platform {

// The environment variable as UTF-8, or nothing when unset or not valid Unicode.
std::optional<std::string> env_var(const char* name);

// The program's arguments as UTF-8, the program path first. Windows hands main() its
// arguments in the ANSI code page, so there they are read again from the wide command line.
std::vector<std::string> program_arguments(int argc, char** argv);

// Where the data folder goes when "APPDATA" is not set.
std::filesystem::path fallback_data_dir();

// Creates the folder `path` (its parent must exist) so that only its user may enter it
// (0700; on Windows the user's own inherited access). An existing folder is left as it is;
// failures are ignored.
void create_private_dir(const std::filesystem::path& path);

// An open file held under an exclusive lock that other threads and processes honour.
class LockedFile {
public:
    virtual ~LockedFile() = default;
    virtual std::optional<std::uint64_t> size() = 0;
    virtual Result<std::string> read_all() = 0;
    // Replaces the whole content; a failure may leave the file cut short.
    virtual bool replace_all(std::string_view bytes) = 0;
    // Appends at the current end, continuing after partial writes.
    virtual bool append(std::string_view bytes) = 0;
};

// Opens (creating, for its user only) `path` for appending, locks it, runs `body`, then
// unlocks and closes. Never through a symbolic link, and never anything but a plain file:
// a link planted in its place in a shared folder must not redirect the write elsewhere.
// Returns false when the file could not be opened or locked; `body` is not run then.
bool with_locked_file(const std::filesystem::path& path,
                      const std::function<void(LockedFile&)>& body);

// Reads a whole file; the error text is the operating system's description.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it
// over `path`, so a crash or a full disk never leaves a truncated file behind. The temporary
// gets a fresh name and is created exclusively, for its user only: nothing planted under a
// name it might take (a link to some other file) is ever written through. `path` ends up
// readable by its user only.
bool replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Names the calling thread for debuggers and process lists ("tarn-engine"); at most 15
// bytes are kept. Failures are ignored.
void set_current_thread_name(const char* name);

}  // namespace quillon::platform
