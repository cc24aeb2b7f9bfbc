#include "webapi/actions.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/app_log.h"
#include "core/text.h"
#include "core/utf8.h"
#include "settings/autostart.h"
#include "settings/settings.h"
#include "webapi/records.h"

namespace quillon {

using nlohmann::json;

namespace {

constexpr std::string_view k_ok = R"({"ok":true})";

// With exceptions off, malformed text parses to a discarded value, which is not an object either.
// Both "" and "[1]" therefore become {}, and handlers can look up fields without checking the
// type.
json parse_payload(std::string_view body) {
    json payload = json::parse(body, nullptr, false);
    if (!payload.is_object()) return json::object();
    return payload;
}

// Keeps a missing or wrongly typed field apart from an empty one: {"id":5} gives nothing,
// {"id":""} gives an empty string.
std::optional<std::string> text_field(const json& payload, const char* key) {
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Accepts only JSON true and false; 1 or "true" gives nothing.
std::optional<bool> bool_field(const json& payload, const char* key) {
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::string failure(std::string_view error) {
    return compact_json({{"error", error}, {"ok", false}});
}

// Replaces one field of the shared settings and saves them, all under the settings lock.
template <typename Change>
void change_settings(ApiContext& context, Change change) {
    std::lock_guard lock(context.settings->mutex);
    change(context.settings->value);
    save_settings(context.settings->value);
}

// Where the program runs, as the page shows it in its footer. A Linux build says so; every
// other build answers as the Windows program always has.
#ifdef __linux__
constexpr const char* k_platform = "linux";
#else
constexpr const char* k_platform = "windows";
#endif

std::string get_state(ApiContext& context) {
    std::string lang;
    bool login = false;
    {
        std::lock_guard lock(context.settings->mutex);
        lang = context.settings->value.lang;
        login = context.settings->value.start_at_login;
    }
    const EngineStatus status = context.engine->status();
    json state = {{"features", {{"auto", context.auto_enabled.load()}}},
                  {"lang", lang},
                  {"platform", k_platform},
                  {"server", status.server ? server_summary(context.engine->catalogue(), *status.server) : json(nullptr)},
                  {"status", status.state.json_name()},
                  {"version", QUILLON_VERSION}};
    // The start-at-login switch, only where this build can write the entry: its presence
    // tells the page to show it.
    if (start_at_login_offered()) state["login"] = login;
    return compact_json(state);
}

// The entry first, then the setting: the file never claims a switch that is not in place.
std::string set_start_at_login(ApiContext& context, bool on) {
    std::lock_guard lock(context.settings->mutex);
    if (auto written = write_start_at_login(on); !written.ok()) {
        AppLog::log(written.error().text);
        return failure(written.error().text);
    }
    context.settings->value.start_at_login = on;
    save_settings(context.settings->value);
    return std::string(k_ok);
}

std::string snapshot(ApiContext& context) {
    const CatalogueView catalogue = context.engine->catalogue();
    const EngineStatus status = context.engine->status();
    json servers = server_list(catalogue, status);
    return compact_json({{"servers", std::move(servers)}, {"status", status_record(catalogue, status)}});
}

std::string connect(ApiContext& context, const json& payload) {
    const auto id = text_field(payload, "id");
    const auto index = id ? parse_server_id(*id) : std::nullopt;
    if (!index) return failure("bad id");
    const CatalogueView catalogue = context.engine->catalogue();
    if (*index >= catalogue.size()) return failure("no such server");
    ServerConfig server = catalogue[*index];
    json summary = server_summary(catalogue, server);
    if (!context.commands.send(EngineCommand::Connect{std::move(server)})) return failure("engine stopped");
    return compact_json({{"async", true}, {"ok", true}, {"server", std::move(summary)}});
}

std::string fetch_servers(ApiContext& context) {
    std::optional<std::string> custom;
    {
        std::lock_guard lock(context.settings->mutex);
        // `trimmed` only views the shared string, so it is copied before the lock ends. A source
        // of nothing but white space counts as no custom source.
        const std::string_view trimmed = trim(context.settings->value.custom_source);
        if (!trimmed.empty()) custom = std::string(trimmed);
    }
    context.commands.send(EngineCommand::FetchServers{{}, std::move(custom)});
    return R"({"async":true,"ok":true})";
}

std::string ping_batch(ApiContext& context, const json& payload) {
    const CatalogueView catalogue = context.engine->catalogue();
    const LatencyProgress progress = context.engine->latency_progress();
    json pings = json::object();
    const auto ids = payload.find("ids");
    if (ids != payload.end() && ids->is_array()) {
        for (const json& element : *ids) {
            if (!element.is_string()) continue;
            const std::string& id = element.get_ref<const std::string&>();
            const auto index = parse_server_id(id);
            const std::optional<std::uint32_t> latency = index ? catalogue.latency_at(*index) : std::nullopt;
            if (latency) pings[id] = *latency;
        }
    }
    return compact_json({{"done", progress.done},
                         {"measured", progress.measured},
                         {"pings", std::move(pings)},
                         {"total", progress.total}});
}

std::string stats(ApiContext& context) {
    const EngineStatus status = context.engine->status();
    const bool connected = status.state.is(ConnState::Kind::Connected);
    const TrafficCounters& traffic = *context.engine->traffic();
    return compact_json({{"down", connected ? json(traffic.down.load()) : json(nullptr)},
                         {"ping", status.latency_ms ? json(*status.latency_ms) : json(nullptr)},
                         {"up", connected ? json(traffic.up.load()) : json(nullptr)}});
}

std::string ip_info(ApiContext& context) {
    const EngineStatus status = context.engine->status();
    if (!status.exit_ip) return "{}";
    return compact_json({{"cc", status.exit_cc.value_or("")}, {"ip", *status.exit_ip}});
}

}  // namespace

std::string run_action(ApiContext& context, std::string_view name, std::string_view body) {
    const json payload = parse_payload(body);
    if (name == "getState") return get_state(context);
    if (name == "snapshot") return snapshot(context);
    if (name == "connect") return connect(context, payload);
    if (name == "disconnect") {
        context.commands.send(EngineCommand::Disconnect{});
        return std::string(k_ok);
    }
    if (name == "fetchServers") return fetch_servers(context);
    if (name == "pingBatch") return ping_batch(context, payload);
    if (name == "stats") return stats(context);
    if (name == "getIpInfo") return ip_info(context);
    if (name == "setLang") {
        std::string lang = text_field(payload, "lang").value_or("en");
        change_settings(context, [&](Settings& s) { s.lang = std::move(lang); });
        return std::string(k_ok);
    }
    if (name == "setSource") {
        std::string url = text_field(payload, "url").value_or("");
        change_settings(context, [&](Settings& s) { s.custom_source = std::move(url); });
        return std::string(k_ok);
    }
    if (name == "setFeature") {
        if (text_field(payload, "key") == "login" && start_at_login_offered()) {
            return set_start_at_login(context, bool_field(payload, "on").value_or(false));
        }
        if (text_field(payload, "key") != "auto") return failure("not supported on windows");
        const bool on = bool_field(payload, "on").value_or(false);
        context.auto_enabled.store(on);
        change_settings(context, [&](Settings& s) { s.auto_connect = on; });
        return std::string(k_ok);
    }
    return failure("unknown action: " + utf8_lossy(name));
}

void log_page_line(std::string_view body) {
    const std::string text = utf8_lossy(body);
    const std::string_view trimmed = trim(text);
    std::size_t end = 0;
    // Counts characters, not bytes, so the cut never splits one: 400 two-byte characters give an
    // `end` of 800. A malformed byte counts as one character.
    for (std::size_t count = 0; end < trimmed.size() && count < k_page_log_limit; ++count) {
        char32_t ignored = 0;
        if (!utf8_next(trimmed, end, ignored)) ++end;
    }
    AppLog::log("[ui] " + std::string(trimmed.substr(0, end)));
}

}  // namespace quillon
