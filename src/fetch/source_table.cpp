/*
 * Splits the source table into groups of URLs in one pass over the text, line by line. A flag
 * remembers whether the next URL joins the last group or starts a new one.
 */
#include "fetch/source_table.h"

#include "core/text.h"

namespace quillon {

std::vector<std::vector<std::string>> parse_source_table(std::string_view text) {
    std::vector<std::vector<std::string>> groups;
    bool group_open = false;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        const std::string_view line = trim(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        // A comment line leaves the open group open: "a", "#x", "b", a blank line, "c" gives {a,
        // b} and {c}.
        if (line.starts_with("#")) continue;
        if (line.empty()) {
            group_open = false;
            continue;
        }
        // Groups are created at their first URL, so repeated blank lines add no empty ones.
        if (!group_open) groups.emplace_back();
        group_open = true;
        groups.back().emplace_back(line);
    }
    return groups;
}

std::vector<std::vector<std::string>> builtin_source_groups() {
    return parse_source_table(embedded::source_table());
}

}  // namespace quillon
