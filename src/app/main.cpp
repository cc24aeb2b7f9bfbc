#include <string>
#include <string_view>
#include <vector>

#include "app/boot.h"
#include "app/builtin_data.h"
#include "settings/settings.h"
#include "core/app_log.h"
#include "core/diag.h"
#include "core/fatal.h"
#include "uri/share_link.h"

namespace {

int run(const std::vector<std::string>& args) {
    using quillon::AppLog;
    AppLog::log("==== Quillon v1.6.13 boot (args: " + quillon::format_boot_args(args) + ") ====");
    for (const auto& arg : args) {
        if (arg == "--diag") {
            AppLog::log("diag mode requested");
            quillon::run_diag_viewer();
            return 0;
        }
    }
    const quillon::Settings settings = quillon::load_settings();
    (void)settings;
    const auto servers = quillon::parse_server_list(quillon::embedded::seed_list());
    AppLog::log("seed servers loaded: " + std::to_string(servers.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    quillon::install_internal_error_report();
    std::vector<std::string> args(argv, argv + argc);
    int status = quillon::k_internal_error_exit_status;
    quillon::run_task_root([&] { status = run(args); });
    return status;
}
