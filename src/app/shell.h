#pragma once
// The program's entry, boot and exit sequences over the window host.

#include <string>
#include <vector>

namespace quillon {

// Everything main() does after installing the internal-error report; returns the exit
// status. The remaining threads are not waited for: the caller ends the process at once.
int run_program(const std::vector<std::string>& args);

}  // namespace quillon
