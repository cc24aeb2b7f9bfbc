#pragma once
// The Linux desktops' proxy stores; make_platform_proxy_store picks one by the desktop the
// session names (platform_store_linux.cpp).

#include <memory>
#include <string_view>

#include "sysproxy/value_store.h"

namespace quillon {

// GNOME's proxy settings through GSettings (org.gnome.system.proxy), which GNOME and the
// desktops built on it keep, and which GIO's own proxy resolver follows anywhere.
std::shared_ptr<ProxyValueStore> make_gnome_proxy_store();
// KDE Plasma's: the "Proxy Settings" group of kioslaverc, with KIO's reload notice.
std::shared_ptr<ProxyValueStore> make_kde_proxy_store();

// Whether XDG_CURRENT_DESKTOP's value (a colon-separated list, "ubuntu:GNOME") names KDE.
bool names_kde(std::string_view current_desktop);

}  // namespace quillon
