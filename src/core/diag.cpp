/*
 * Turns the end of log.txt into text for an error box, or into a short message with the path when
 * the file cannot be read.
 */
#include "core/diag.h"

#include "core/data_dir.h"
#include "core/message_box.h"
#include "core/path_utf8.h"
#include "core/platform.h"
#include "core/utf8.h"

namespace quillon {

std::string diag_viewer_text() {
    const std::filesystem::path path = app_data_dir() / "log.txt";
    auto content = platform::read_file(path);
    if (!content.ok()) {
        return "No log yet (" + content.error().text + ").\nPath: " + path_to_utf8(path);
    }
    // A trim may have cut a line anywhere, and other writers are not ours to trust.
    const std::string text = utf8_lossy(*content);
    const std::size_t chars = utf8_length(text);
    if (chars <= k_diag_tail_chars) return text + "\n";
    std::size_t skip = chars - k_diag_tail_chars;
    std::size_t pos = 0;
    // Walks forward over whole characters by counting bytes that are not UTF-8 continuations: with
    // 2203 characters skip is 3, and pos stops on the first byte of the fourth.
    while (skip > 0) {
        ++pos;
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) --skip;
    }
    return "(last part of " + path_to_utf8(path) + ")\n" + text.substr(pos);
}

void run_diag_viewer() { show_error_box("Quillon \xE2\x80\x94 Diagnostics", diag_viewer_text()); }

}  // namespace quillon
