#pragma once
// The public hosts the engine asks through a fresh tunnel, kept in one place. Both are DNS
// names, never IP literals: the proxy server resolves them, and tests map them to local
// responders through the peers' host tables.

#include <cstdint>
#include <string_view>

namespace quillon {

// Answers GET /generate_204 over plain HTTP with 204.
inline constexpr std::string_view k_probe_host = "connectivitycheck.gstatic.com";
inline constexpr std::uint16_t k_probe_port = 80;
inline constexpr std::string_view k_probe_path = "/generate_204";

// Answers GET /cdn-cgi/trace over HTTPS with key=value lines, among them "ip=" and "loc=".
inline constexpr std::string_view k_exit_info_host = "www.cloudflare.com";
inline constexpr std::uint16_t k_exit_info_port = 443;
inline constexpr std::string_view k_exit_info_path = "/cdn-cgi/trace";

}  // namespace quillon
