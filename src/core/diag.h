#pragma once

#include <string>

namespace quillon {

// How many characters of the log the diagnostic viewer shows.
inline constexpr std::size_t k_diag_tail_chars = 2200;

// The text of the diagnostic viewer: the log's tail, or why there is none.
std::string diag_viewer_text();

// Shows that text in the "Quillon — Diagnostics" box and returns when it is dismissed.
void run_diag_viewer();

}  // namespace quillon
