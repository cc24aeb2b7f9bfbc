#pragma once
// Modal error boxes (no owner window, error icon). The window host installs its own
// presenter at start; until then, and without a display, the text goes to standard error.

#include <string_view>

namespace quillon {

using MessageBoxPresenter = void (*)(std::string_view title, std::string_view text);

void set_message_box_presenter(MessageBoxPresenter presenter);

// Shows the box and returns when the user has dismissed it.
void show_error_box(std::string_view title, std::string_view text);

}  // namespace quillon
