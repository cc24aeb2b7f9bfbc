#pragma once
// The subscription sources compiled into the program (data/sources.txt, or the file named by
// the QUILLON_SOURCES CMake option; data/README.md describes the format).

#include <string>
#include <string_view>
#include <vector>

namespace quillon {
namespace embedded {
std::string_view source_table();
}  // namespace embedded

// The subscription source groups, in order; each group lists mirrors tried as alternatives.
std::vector<std::vector<std::string>> builtin_source_groups();

// Reads the source-table format: one URL per line, groups separated by blank lines,
// lines starting with "#" ignored.
std::vector<std::vector<std::string>> parse_source_table(std::string_view text);

}  // namespace quillon
