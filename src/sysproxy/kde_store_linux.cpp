// KDE Plasma's proxy settings as the proxy value store: the "Proxy Settings" group of
// kioslaverc in the user's configuration folder, which KIO, and through it KDE's programs,
// read their proxy from. The Windows-shaped values of the save-and-restore logic map so:
//
//   ProxyEnable    "ProxyType": 0 none, 1 manual, 2 PAC, 3 automatic, 4 environment
//   ProxyServer    read: every key we may touch, "type=V;http=V;https=V;socks=V;noproxy=V"
//                  with a bare name for a key the file lacks (";" and "\" escaped by "\"),
//                  so that writing it back restores the group exactly, absent keys too;
//                  written as a plain "H:P": httpProxy and httpsProxy "http://H P",
//                  socksProxy "socks://H P" (KDE's own form, the port after a space)
//   ProxyOverride  "NoProxyFor", comma-separated
//
// The copies and the marker live in the saved record, as for GNOME. Values are kept raw, so
// the user's come back byte for byte. Running programs learn of a change from KIO's signal
// on the session bus; without a session bus the store cannot be opened and nothing changes.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/app_log.h"
#include "core/platform.h"
#include "core/utf16.h"
#include "sysproxy/gio_linux.h"
#include "sysproxy/kconfig_text.h"
#include "sysproxy/linux_stores.h"
#include "sysproxy/saved_record_linux.h"
#include "sysproxy/sysproxy.h"

namespace quillon {

namespace {

constexpr std::string_view k_group = "Proxy Settings";
constexpr std::size_t k_max_text_units = 511;

struct Field {
    std::string_view name;  // in our ProxyServer text
    std::string_view key;   // in kioslaverc
};
constexpr std::array<Field, 5> k_fields{{{"type", "ProxyType"},
                                         {"http", "httpProxy"},
                                         {"https", "httpsProxy"},
                                         {"socks", "socksProxy"},
                                         {"noproxy", "NoProxyFor"}}};

std::optional<std::filesystem::path> kioslaverc_path() {
    if (auto config = platform::env_var("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
        return std::filesystem::path(*config) / "kioslaverc";
    }
    if (auto home = platform::env_var("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".config" / "kioslaverc";
    }
    return std::nullopt;
}

std::string escaped(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == ';' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The entries of a ProxyServer text: each name with its value, or nothing for a bare name.
std::vector<std::pair<std::string, std::optional<std::string>>> entries_of(std::string_view text) {
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;
    std::string current;
    bool escape = false;
    const auto finish = [&] {
        const std::size_t eq = current.find('=');
        if (eq == std::string::npos) entries.emplace_back(current, std::nullopt);
        else entries.emplace_back(current.substr(0, eq), current.substr(eq + 1));
        current.clear();
    };
    for (const char c : text) {
        if (escape) {
            current.push_back(c);
            escape = false;
        } else if (c == '\\') {
            escape = true;
        } else if (c == ';') {
            finish();
        } else {
            current.push_back(c);
        }
    }
    finish();
    return entries;
}

// Our bypass list in KIO's terms: address wildcards as networks, "*.local" as the domain
// suffix KIO matches. Any other list (the user's own, put back) is taken as it is.
std::string kde_no_proxy_for(std::string_view list) {
    if (list != k_proxy_bypass_list) return std::string(list);
    return "localhost,127.0.0.1,.local,192.168.0.0/16,10.0.0.0/8,172.16.0.0/16";
}

class KioSession final : public ProxyValueSession {
public:
    KioSession(std::filesystem::path file, std::string text)
        : file_(std::move(file)), text_(std::move(text)), on_disk_(text_) {}
    ~KioSession() override {
        if (text_ != on_disk_) (void)commit();
    }
    KioSession(const KioSession&) = delete;
    KioSession& operator=(const KioSession&) = delete;

    std::optional<std::uint32_t> read_number(std::string_view name) override {
        if (name != proxy_values::enable) return saved_.number(name);
        // KIO reads a missing type as "no proxy".
        const auto type = entry("ProxyType");
        if (!type) return 0;
        if (type->empty() || type->size() > 9 || type->find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(std::stoul(*type));
    }

    std::optional<std::string> read_text(std::string_view name) override {
        std::optional<std::string> text;
        if (name == proxy_values::server) {
            std::string all;
            for (const Field& f : k_fields) {
                if (!all.empty()) all.push_back(';');
                all += f.name;
                if (auto value = entry(f.key)) {
                    all.push_back('=');
                    all += escaped(*value);
                }
            }
            text = std::move(all);
        } else if (name == proxy_values::override_list) {
            text = entry("NoProxyFor");
        } else {
            text = saved_.text(name);
        }
        if (text && utf16_length(*text) > k_max_text_units) return std::nullopt;
        return text;
    }

    void write_number(std::string_view name, std::uint32_t value) override {
        if (name == proxy_values::enable) {
            set("ProxyType", std::to_string(value));
            return;
        }
        // The marker says "restored" only once the file holds the values written before it.
        if (name == proxy_values::saved && value == 0) {
            if (auto written = commit(); !written.ok()) return;
        }
        if (!saved_.put(name, value)) note_failure("sysproxy: cannot write the saved settings");
    }

    void write_text(std::string_view name, std::string_view value) override {
        if (name == proxy_values::server) {
            write_servers(value);
        } else if (name == proxy_values::override_list) {
            set("NoProxyFor", kde_no_proxy_for(value));
        } else if (!saved_.put(name, value)) {
            note_failure("sysproxy: cannot write the saved settings");
        }
    }

    Status commit() override {
        if (text_ != on_disk_) {
            if (platform::replace_file_atomically(file_, text_)) {
                on_disk_ = text_;
            } else {
                note_failure("sysproxy: cannot write " + file_.string());
            }
        }
        if (!failure_.empty()) return Error::other(failure_);
        return {};
    }

private:
    std::optional<std::string> entry(std::string_view key) const { return kconfig_entry(text_, k_group, key); }
    void set(std::string_view key, std::optional<std::string> value) {
        text_ = kconfig_with_entry(text_, k_group, key, value);
    }
    void note_failure(std::string text) {
        if (failure_.empty()) failure_ = std::move(text);
    }

    void write_servers(std::string_view value) {
        if (value.find(';') == std::string_view::npos && value.find('=') == std::string_view::npos) {
            // "H:P", the port after the last colon.
            const std::size_t colon = value.rfind(':');
            const std::string host(value.substr(0, colon));
            const std::string port(colon == std::string_view::npos ? "" : value.substr(colon + 1));
            set("httpProxy", "http://" + host + " " + port);
            set("httpsProxy", "http://" + host + " " + port);
            set("socksProxy", "socks://" + host + " " + port);
            return;
        }
        for (const auto& [name, field_value] : entries_of(value)) {
            for (const Field& f : k_fields) {
                if (f.name == name) set(f.key, field_value);
            }
        }
    }

    std::filesystem::path file_;
    std::string text_;     // the file as this session has it
    std::string on_disk_;  // the file as it was last read or written
    SavedRecord saved_;
    std::string failure_;  // the first write that failed
};

class KioProxyStore final : public ProxyValueStore {
public:
    std::unique_ptr<ProxyValueSession> open() override {
        const Gio* g = gio();
        const auto file = kioslaverc_path();
        // Without the session bus, running programs would never hear of a change.
        if (g == nullptr || !file) return nullptr;
        auto bus = connect_session_bus(*g);
        if (!bus.ok()) return nullptr;
        close_bus(*g, *bus);
        auto text = platform::read_file(*file);
        std::error_code ec;
        if (!text.ok() && std::filesystem::exists(*file, ec)) return nullptr;  // there, but not ours to read
        return std::make_unique<KioSession>(*file, text.ok() ? std::move(*text) : std::string());
    }

    // What KDE's proxy settings module sends after a change: KIO's workers and the programs
    // that use them read their configuration again.
    void announce() override {
        const Gio* g = gio();
        if (g == nullptr) return;
        auto bus = connect_session_bus(*g);
        if (!bus.ok()) {
            AppLog::log(bus.error().text);
            return;
        }
        GError* error = nullptr;
        const bool sent = g->g_dbus_connection_emit_signal(*bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                                           "reparseSlaveConfiguration", g->g_variant_new("(s)", ""),
                                                           &error) &&
                          g->g_dbus_connection_flush_sync(*bus, nullptr, &error);
        if (!sent) {
            AppLog::log(std::string("sysproxy: cannot tell KDE's programs: ") +
                        (error != nullptr ? error->message : "session bus"));
            if (error != nullptr) g->g_error_free(error);
        }
        close_bus(*g, *bus);
    }
};

}  // namespace

std::shared_ptr<ProxyValueStore> make_kde_proxy_store() { return std::make_shared<KioProxyStore>(); }

}  // namespace quillon
