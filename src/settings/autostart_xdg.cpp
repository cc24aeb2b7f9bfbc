// The XDG autostart entry: the desktop session starts every entry of the autostart folder
// when the user logs in (GNOME, KDE Plasma and the others that follow the freedesktop.org
// rules).
#include <system_error>

#include "core/path_utf8.h"
#include "core/platform.h"
#include "settings/autostart.h"

namespace quillon {

std::optional<std::filesystem::path> autostart_entry_path() {
    if (auto config = platform::env_var("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
        return path_from_utf8(*config) / "autostart" / "quillon.desktop";
    }
    if (auto home = platform::env_var("HOME"); home && !home->empty()) {
        return path_from_utf8(*home) / ".config" / "autostart" / "quillon.desktop";
    }
    return std::nullopt;
}

std::optional<std::string> autostart_exec_value(const std::filesystem::path& program) {
    // Quoted whole, with the four characters that stay special inside quotes escaped; then
    // the entry's own string escape doubles every backslash. A "%" starts a field code, and
    // its escape "%%" is not understood everywhere (GIO looks for the program under the
    // doubled name and drops the entry): such a path is refused like a line break.
    std::string quoted = "\"";
    for (const char c : program.string()) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '%') return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') value.push_back('\\');
        value.push_back(c);
    }
    return value;
}

bool start_at_login_offered() { return autostart_entry_path().has_value(); }

Status write_start_at_login(bool on) {
    const auto entry = autostart_entry_path();
    if (!entry) return Error::unsupported("autostart: no configuration folder");
    std::error_code ec;
    if (!on) {
        // The entry itself, never what a link in its place points at.
        std::filesystem::remove(*entry, ec);
        if (ec) return Error::other("autostart: cannot remove " + entry->string() + ": " + ec.message());
        return {};
    }
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::other("autostart: the program's own path is unknown");
    const auto exec = autostart_exec_value(program);
    if (!exec) return Error::invalid_data("autostart: the program's path cannot be written in an entry");
    const std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quillon\n"
        "Comment=Desktop proxy client, started at login\n"
        "Exec=" + *exec + "\n"
        "Icon=quillon\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    std::filesystem::create_directories(entry->parent_path(), ec);
    if (!platform::replace_file_atomically(*entry, text)) return Error::other("autostart: cannot write " + entry->string());
    return {};
}

}  // namespace quillon
