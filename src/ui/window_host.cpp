#include "ui/window_host.h"

namespace quillon {

std::string window_base_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string window_start_script(std::uint16_t port, std::string_view token) {
    const std::string base = window_base_address(port);
    return "if (location.origin === '" + base + "') window.__TARN_WIN__ = { base: '" + base + "/', k: '" +
           std::string(token) + "' };";
}

NavigationVerdict judge_navigation(std::string_view url, bool link_clicked, std::uint16_t port) {
    const std::string base = window_base_address(port);
    // The base must end the origin: "http://127.0.0.1:4000" does not cover port 40001, nor
    // "http://127.0.0.1:4000@elsewhere/".
    if (url.starts_with(base)) {
        const std::string_view rest = url.substr(base.size());
        if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
            return NavigationVerdict::show;
    }
    if (link_clicked && (url.starts_with("https://") || url.starts_with("http://")))
        return NavigationVerdict::open_in_browser;
    return NavigationVerdict::refuse;
}

std::string navigation_target_for_log(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url.substr(0, url.find(':') + 1));
    const std::size_t authority = scheme_end + 3;
    std::string_view host = url.substr(authority, url.find_first_of("/?#", authority) - authority);
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    return std::string(url.substr(0, authority)) + std::string(host);
}

}  // namespace quillon
