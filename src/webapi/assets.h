#pragma once
// The page and its resources, compiled in from assets/ (see CMakeLists.txt).

#include <string_view>

namespace quillon::embedded {
std::string_view page_html();
std::string_view app_js();
std::string_view i18n_js();
std::string_view icon_png();
}  // namespace quillon::embedded
