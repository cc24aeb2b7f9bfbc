#pragma once

#include <string_view>

namespace quillon {
namespace embedded {
std::string_view window_icon();
}  // namespace embedded

// The application icon, a 512 x 512 RGBA PNG.
inline std::string_view window_icon_png() { return embedded::window_icon(); }

}  // namespace quillon
