/*
 * Builds the loopback address and the start script that hands it, with the token, to the page.
 */
#include "ui/window_host.h"

namespace quillon {

std::string window_base_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string window_start_script(std::uint16_t port, std::string_view token) {
    return "window.__TARN_WIN__ = { base: '" + window_base_address(port) + "/', k: '" + std::string(token) + "' };";
}

}  // namespace quillon
