#include "core/platform.h"
#include "sysproxy/linux_stores.h"

namespace quillon {

bool names_kde(std::string_view current_desktop) {
    for (std::size_t start = 0; start <= current_desktop.size();) {
        std::size_t end = current_desktop.find(':', start);
        if (end == std::string_view::npos) end = current_desktop.size();
        if (current_desktop.substr(start, end - start) == "KDE") return true;
        start = end + 1;
    }
    return false;
}

std::shared_ptr<ProxyValueStore> make_platform_proxy_store() {
    // Any other desktop, and a session that names none, gets GNOME's settings: the other
    // GTK desktops keep theirs there too, and it cannot be opened where nothing keeps them.
    const auto desktop = platform::env_var("XDG_CURRENT_DESKTOP");
    if (desktop && names_kde(*desktop)) return make_kde_proxy_store();
    return make_gnome_proxy_store();
}

}  // namespace quillon
