// GNOME's proxy settings (GSettings schema org.gnome.system.proxy) as the proxy value store.
// The Windows-shaped values the save-and-restore logic works with map onto the schema:
//
//   ProxyEnable    "mode": none = 0, manual = 1, auto = 2 (so a PAC set-up comes back too)
//   ProxyServer    the http, https and socks hosts and ports, read as
//                  "http=H:P;https=H:P;socks=H:P"; a plain "H:P" written sets all three
//   ProxyOverride  "ignore-hosts", its entries joined by ";"
//
// The copies and the marker (the ProxyTarn* values) have no place in the schema; they live
// in the saved record beside the log (saved_record_linux.h). Where the schema is not
// installed, or the settings would not reach anything lasting (dconf without a session bus
// to write through, GIO's memory backend), the store cannot be opened and nothing changes.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/utf16.h"
#include "sysproxy/gio_linux.h"
#include "sysproxy/linux_stores.h"
#include "sysproxy/saved_record_linux.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy/value_store.h"

namespace quillon {

namespace {

constexpr const char* k_schema = "org.gnome.system.proxy";
constexpr std::array<const char*, 3> k_protocols{"http", "https", "socks"};
// What a registry text read can take: 512 UTF-16 units with the terminating NUL.
constexpr std::size_t k_max_text_units = 511;

std::optional<std::string> readable(std::string text) {
    if (utf16_length(text) > k_max_text_units) return std::nullopt;
    return text;
}

bool schema_installed(const Gio& g, const char* id) {
    GSettingsSchemaSource* source = g.g_settings_schema_source_get_default();
    if (source == nullptr) return false;
    GSettingsSchema* schema = g.g_settings_schema_source_lookup(source, id, TRUE);
    if (schema == nullptr) return false;
    g.g_settings_schema_unref(schema);
    return true;
}

struct HostPort {
    std::string host;
    int port = 0;
};

// "H:P", the port after the last colon; a missing or bad port reads as 0.
HostPort split_host_port(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return {std::string(text), 0};
    const auto port = parse_port(text.substr(colon + 1));
    return {std::string(text.substr(0, colon)), port ? *port : 0};
}

// GNOME reads ignore-hosts as names, "*." domains, addresses and networks; the address
// wildcards of our bypass list ("192.168.*") and "<local>" mean nothing there, so the local
// network would go through the tunnel. Our list is written in GNOME's terms: a wildcard
// becomes the network it names, and "<local>", which has no counterpart, is left out. Any
// other list (the user's own, put back) is written as it was.
std::vector<std::string> gnome_ignore_hosts(std::string_view list) {
    std::vector<std::string> entries;
    for (std::size_t start = 0; start < list.size();) {
        std::size_t end = list.find(';', start);
        if (end == std::string_view::npos) end = list.size();
        entries.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    if (list != k_proxy_bypass_list) return entries;
    std::vector<std::string> gnome;
    for (std::string& entry : entries) {
        if (entry == "<local>") continue;
        if (entry.ends_with(".*")) {
            std::string network = entry.substr(0, entry.size() - 2);
            const auto octets = static_cast<int>(std::count(network.begin(), network.end(), '.')) + 1;
            for (int i = octets; i < 4; ++i) network += ".0";
            entry = network + "/" + std::to_string(8 * octets);
        }
        gnome.push_back(std::move(entry));
    }
    return gnome;
}

class GSettingsSession final : public ProxyValueSession {
public:
    explicit GSettingsSession(const Gio& g) : g_(g), root_(g.g_settings_new(k_schema)) {
        for (std::size_t i = 0; i < k_protocols.size(); ++i) children_[i] = g_.g_settings_get_child(root_, k_protocols[i]);
        // Everything written in one session reaches the settings together when it closes.
        g_.g_settings_delay(root_);
        for (GSettings* child : children_) g_.g_settings_delay(child);
    }

    ~GSettingsSession() override {
        if (!committed_) apply();
        for (GSettings* child : children_) g_.g_object_unref(child);
        g_.g_object_unref(root_);
    }

    GSettingsSession(const GSettingsSession&) = delete;
    GSettingsSession& operator=(const GSettingsSession&) = delete;

    std::optional<std::uint32_t> read_number(std::string_view name) override {
        if (name == proxy_values::enable) {
            switch (g_.g_settings_get_enum(root_, "mode")) {
                case G_DESKTOP_PROXY_MODE_MANUAL: return 1;
                case G_DESKTOP_PROXY_MODE_AUTO: return 2;
                default: return 0;
            }
        }
        return saved_.number(name);
    }

    std::optional<std::string> read_text(std::string_view name) override {
        if (name == proxy_values::server) {
            std::string text;
            for (std::size_t i = 0; i < k_protocols.size(); ++i) {
                if (i) text.push_back(';');
                gchar* host = g_.g_settings_get_string(children_[i], "host");
                text += std::string(k_protocols[i]) + "=" + host + ":" +
                        std::to_string(g_.g_settings_get_int(children_[i], "port"));
                g_.g_free(host);
            }
            return readable(std::move(text));
        }
        if (name == proxy_values::override_list) {
            gchar** hosts = g_.g_settings_get_strv(root_, "ignore-hosts");
            std::string text;
            for (gchar** h = hosts; *h != nullptr; ++h) {
                if (h != hosts) text.push_back(';');
                text += *h;
            }
            g_.g_strfreev(hosts);
            return readable(std::move(text));
        }
        const auto text = saved_.text(name);
        if (!text) return std::nullopt;
        return readable(*text);
    }

    void write_number(std::string_view name, std::uint32_t value) override {
        if (name == proxy_values::enable) {
            written_mode_ = value == 0   ? G_DESKTOP_PROXY_MODE_NONE
                            : value == 2 ? G_DESKTOP_PROXY_MODE_AUTO
                                         : G_DESKTOP_PROXY_MODE_MANUAL;
            g_.g_settings_set_enum(root_, "mode", written_mode_);
            return;
        }
        // The marker says "restored" only once GNOME has the values written before it: were
        // the program to end in between, the next connect would copy ours as the user's.
        if (name == proxy_values::saved && value == 0) {
            if (auto applied = commit(); !applied.ok()) {
                failure_ = applied.error().text;
                return;
            }
        }
        if (!saved_.put(name, value)) failure_ = "sysproxy: cannot write the saved settings";
    }

    void write_text(std::string_view name, std::string_view value) override {
        if (name == proxy_values::server) {
            write_servers(value);
            return;
        }
        if (name == proxy_values::override_list) {
            const std::vector<std::string> entries = gnome_ignore_hosts(value);
            std::vector<const gchar*> strv;
            for (const auto& e : entries) strv.push_back(e.c_str());
            strv.push_back(nullptr);
            g_.g_settings_set_strv(root_, "ignore-hosts", strv.data());
            return;
        }
        if (!saved_.put(name, value)) failure_ = "sysproxy: cannot write the saved settings";
    }

    Status commit() override {
        apply();
        committed_ = true;
        if (!failure_.empty()) return Error::other(failure_);
        // dconf takes a write it cannot pass on without a word to us (its warning goes to
        // standard error) and then forgets it: what it reads back says whether it took it.
        if (written_mode_ >= 0 && g_.g_settings_get_enum(root_, "mode") != written_mode_) {
            return Error::other("sysproxy: GNOME's proxy settings did not take the change");
        }
        return {};
    }

private:
    // The schema's enum values for "mode".
    enum { G_DESKTOP_PROXY_MODE_NONE = 0, G_DESKTOP_PROXY_MODE_MANUAL = 1, G_DESKTOP_PROXY_MODE_AUTO = 2 };

    void write_servers(std::string_view value) {
        if (value.find('=') == std::string_view::npos) {
            const HostPort all = split_host_port(value);
            for (GSettings* child : children_) set_host_port(child, all);
            return;
        }
        std::size_t start = 0;
        while (start < value.size()) {
            std::size_t end = value.find(';', start);
            if (end == std::string_view::npos) end = value.size();
            const std::string_view entry = value.substr(start, end - start);
            start = end + 1;
            const std::size_t eq = entry.find('=');
            if (eq == std::string_view::npos) continue;
            for (std::size_t i = 0; i < k_protocols.size(); ++i) {
                if (entry.substr(0, eq) == k_protocols[i]) set_host_port(children_[i], split_host_port(entry.substr(eq + 1)));
            }
        }
    }

    void set_host_port(GSettings* child, const HostPort& value) {
        g_.g_settings_set_string(child, "host", value.host.c_str());
        g_.g_settings_set_int(child, "port", value.port);
    }

    // Hands what this session has written to GNOME's settings and waits until they have it.
    void apply() {
        g_.g_settings_apply(root_);
        for (GSettings* child : children_) g_.g_settings_apply(child);
        g_.g_settings_sync();
    }

    const Gio& g_;
    GSettings* root_;
    std::array<GSettings*, 3> children_{};
    SavedRecord saved_;
    int written_mode_ = -1;  // the mode this session wrote, if it did
    std::string failure_;    // the first write that failed
    bool committed_ = false;
};

// Where GIO would keep what we write: the name of its default backend's type.
std::string backend_name(const Gio& g) {
    GSettingsBackend* backend = g.g_settings_backend_get_default();
    std::string name = g.g_type_name(G_TYPE_FROM_INSTANCE(backend));
    g.g_object_unref(backend);
    return name;
}

// Whether the settings written here would reach the user's session: dconf passes every
// write to its service over the session bus, and without one it loses them; GIO's memory
// backend (dconf not installed) keeps them in this process only.
bool settings_would_last(const Gio& g) {
    const std::string backend = backend_name(g);
    if (backend == "GMemorySettingsBackend" || backend == "GNullSettingsBackend") return false;
    if (backend != "DConfSettingsBackend") return true;
    auto bus = connect_session_bus(g);
    if (!bus.ok()) return false;
    close_bus(g, *bus);
    return true;
}

class GSettingsProxyStore final : public ProxyValueStore {
public:
    std::unique_ptr<ProxyValueSession> open() override {
        const Gio* g = gio();
        if (g == nullptr || !schema_installed(*g, k_schema) || !settings_would_last(*g)) return nullptr;
        return std::make_unique<GSettingsSession>(*g);
    }
    // GSettings tells its own listeners; closing a session has already written everything.
    void announce() override {
        if (const Gio* g = gio()) g->g_settings_sync();
    }
};

}  // namespace

std::shared_ptr<ProxyValueStore> make_gnome_proxy_store() { return std::make_shared<GSettingsProxyStore>(); }

}  // namespace quillon
