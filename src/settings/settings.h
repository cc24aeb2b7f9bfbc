#pragma once
// The user's choices that survive a restart, kept in "config.json" in the data folder.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

struct Settings {
    std::string lang = "en";
    bool auto_connect = false;
    std::string custom_source;
    std::string selected_key;
    // Whether the desktop starts the program when the user logs in (autostart.h writes it).
    bool start_at_login = false;

    bool operator==(const Settings&) const = default;
};

// The file's content read as settings: nothing when the text is not one JSON object whose
// known keys each occur once with the right type (unknown keys are skipped), or when
// anything but white space follows it. Absent keys keep their defaults.
std::optional<Settings> parse_settings(std::string_view text);

// The file's exact bytes: two-space indent, fixed key order, no final line end.
std::string serialize_settings(const Settings& settings);

// Never fails: a missing or broken file gives the defaults.
Settings load_settings();

// Never fails for the caller; the file is replaced whole or left as it was.
void save_settings(const Settings& settings);

// The running program's one copy, shared by the boot code and the API threads.
struct SharedSettings {
    mutable std::mutex mutex;
    Settings value;
};

}  // namespace quillon
