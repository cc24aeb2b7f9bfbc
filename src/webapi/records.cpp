#include "webapi/records.h"

#include "core/text.h"
#include "uri/share_link.h"

namespace quillon {

using nlohmann::json;

namespace {

std::string country_or_placeholder(const std::string& cc) { return cc.empty() ? "XX" : cc; }

}  // namespace

std::string compact_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Does not compare the result with the catalogue's size, so a caller must check the bound before
// indexing. "s12" gives 1 and then 12; "s", "12" and "s-1" give nothing, while "s007" is accepted
// as 7.
std::optional<std::size_t> parse_server_id(std::string_view id) {
    if (!id.starts_with('s')) return std::nullopt;
    id.remove_prefix(1);
    if (id.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::size_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently to a small
        // index that looks valid.
        if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string server_id(std::size_t index) {
    // Appended rather than "s" + to_string(): g++ 12 at -O3 warns falsely about that form.
    std::string id = "s";
    id += std::to_string(index);
    return id;
}

json server_list(const CatalogueView& catalogue, const EngineStatus& status) {
    json entries = json::array();
    std::optional<std::string> connected_key;
    if (status.state.is(ConnState::Kind::Connected) && status.server) connected_key = server_key(*status.server);

    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const ServerConfig& server = catalogue[i];
        json entry = {{"id", server_id(i)},
                      {"p", server.protocol},
                      {"cc", country_or_placeholder(server.cc)},
                      {"name", server.name},
                      {"ping", nullptr}};
        const std::optional<std::uint32_t> latency = catalogue.latency_at(i);
        if (latency) entry["ping"] = *latency;
        if (connected_key && *connected_key == server_key(server)) entry["ok"] = true;
        if (!latency && catalogue.latency_done) entry["dead"] = true;
        entries.push_back(std::move(entry));
    }
    return entries;
}

json server_summary(const CatalogueView& catalogue, const ServerConfig& server) {
    const std::string key = server_key(server);
    std::string id;
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        if (server_key(catalogue[i]) == key) {
            id = server_id(i);
            break;
        }
    }
    return {{"id", id}, {"cc", country_or_placeholder(server.cc)}, {"name", server.name}};
}

json status_record(const CatalogueView& catalogue, const EngineStatus& status) {
    json error = nullptr;
    if (status.state.is(ConnState::Kind::Error)) {
        error = status.state.message();
    } else if (status.state.is(ConnState::Kind::Idle) && status.last_error) {
        error = *status.last_error;
    }
    return {{"state", status.state.json_name()},
            {"server", status.server ? server_summary(catalogue, *status.server) : json(nullptr)},
            {"error", std::move(error)}};
}

std::string status_signature(const EngineStatus& status) {
    std::string variant;
    switch (status.state.kind()) {
        case ConnState::Kind::Idle: variant = "Idle"; break;
        case ConnState::Kind::Connecting: variant = "Connecting"; break;
        case ConnState::Kind::Connected: variant = "Connected"; break;
        case ConnState::Kind::Disconnecting: variant = "Disconnecting"; break;
        // The message is quoted so that no message can pass for another variant's name.
        case ConnState::Kind::Error: variant = "Error(" + json(status.state.message()).dump(-1, ' ', false, json::error_handler_t::replace) + ")"; break;
    }
    // Compared as text by ChangeObserver. With no server, address or error an idle engine gives
    // "Idle|||".
    return variant + "|" + (status.server ? server_key(*status.server) : std::string()) + "|" +
           status.exit_ip.value_or("") + "|" + status.last_error.value_or("");
}

std::string status_event(const EngineShared& engine) {
    const EngineStatus status = engine.status();
    return compact_json({{"kind", "status"}, {"state", status_record(engine.catalogue(), status)}});
}

std::string servers_event(const EngineShared& engine) {
    const CatalogueView catalogue = engine.catalogue();
    return compact_json({{"kind", "servers"}, {"servers", server_list(catalogue, engine.status())}});
}

}  // namespace quillon
