#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "app/shell.h"
#include "core/fatal.h"
#include "core/platform.h"

int main(int argc, char** argv) {
    quillon::install_internal_error_report();
#ifndef _WIN32
    // A page that goes away mid-answer must cost a write error, not the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const std::vector<std::string> args = quillon::platform::program_arguments(argc, argv);
    int status = quillon::k_internal_error_exit_status;
    quillon::run_task_root([&] { status = quillon::run_program(args); });
    std::fflush(nullptr);
#ifndef _WIN32
    // The engine and API threads are never waited for; they end with the process, before
    // static destructors could pull anything from under them.
    ::_exit(status);
#else
    std::_Exit(status);
#endif
}
