#pragma once

#include <string>
#include <vector>

namespace quillon {

// The command line as the boot line shows it: ["a", "b"], with backslashes, quotes and
// control characters escaped.
std::string format_boot_args(const std::vector<std::string>& args);

}  // namespace quillon
