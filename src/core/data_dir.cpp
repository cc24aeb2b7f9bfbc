#include "core/data_dir.h"

#include <system_error>

#include "core/path_utf8.h"
#include "core/platform.h"

namespace quillon {

std::filesystem::path app_data_dir() {
    std::filesystem::path dir;
    if (auto appdata = platform::env_var("APPDATA")) {
        dir = path_from_utf8(*appdata) / "Quillon";
    } else {
        dir = platform::fallback_data_dir();
    }
    std::error_code ignored;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ignored);
    platform::create_private_dir(dir);
    return dir;
}

}  // namespace quillon
