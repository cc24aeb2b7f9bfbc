#pragma once
// Data compiled into the program (see data/README.md for the formats and the CMake
// options that replace them).

#include <string_view>

// The source table lives with the downloads that use it; the engine reads it too.
#include "fetch/source_table.h"

namespace quillon {
namespace embedded {
std::string_view seed_list();
}  // namespace embedded
}  // namespace quillon
