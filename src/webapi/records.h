#pragma once
// The JSON records that cross the loopback API, built from fresh snapshots of the engine's
// shared state. nlohmann's objects are sorted maps, so a compact dump has its keys in
// ascending byte order.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_shared.h"

namespace quillon {

// Compact text; invalid UTF-8 in a value becomes U+FFFD rather than an exception.
std::string compact_json(const nlohmann::json& value);

// "s" + a decimal index; anything else is nothing.
std::optional<std::size_t> parse_server_id(std::string_view id);
std::string server_id(std::size_t index);

// These build their answers from copies and views of the engine's state, holding none of its
// locks.

// Every catalogue entry in order, with its latency and the "ok" and "dead" marks.
nlohmann::json server_list(const CatalogueView& catalogue, const EngineStatus& status);
// "id" (the first entry with the same key, or empty), "cc", "name".
nlohmann::json server_summary(const CatalogueView& catalogue, const ServerConfig& server);
nlohmann::json status_record(const CatalogueView& catalogue, const EngineStatus& status);

// Differs whenever the state (an Error's message included), the server, the exit address
// or the last error differs.
std::string status_signature(const EngineStatus& status);

// {"kind":"status","state":...} and {"kind":"servers","servers":[...]}, as compact text.
std::string status_event(const EngineShared& engine);
std::string servers_event(const EngineShared& engine);

}  // namespace quillon
