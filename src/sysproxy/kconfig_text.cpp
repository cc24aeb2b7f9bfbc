#include "sysproxy/kconfig_text.h"

#include <vector>

namespace quillon {

namespace {

constexpr std::string_view k_blank = " \t\r";

std::string_view trimmed(std::string_view s) {
    const std::size_t start = s.find_first_not_of(k_blank);
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(k_blank) - start + 1);
}

struct Line {
    std::string_view text;  // without its line end
    bool in_group = false;  // an entry or a blank inside the wanted group
    bool is_key = false;    // the wanted key
    bool is_entry = false;  // some key=value line
};

// The file cut into lines, each marked with what it is for `group` and `key`.
std::vector<Line> scan(std::string_view text, std::string_view group, std::string_view key) {
    std::vector<Line> lines;
    bool in_group = false;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        Line line{text.substr(start, end - start)};
        start = end + 1;
        const std::string_view t = trimmed(line.text);
        if (t.starts_with('[')) {
            // "[Group]" exactly; "[Group][$i]" (immutable) and subgroups are other groups.
            in_group = t.size() == group.size() + 2 && t.substr(1, group.size()) == group && t.back() == ']';
            lines.push_back(line);
            continue;
        }
        line.in_group = in_group;
        if (!t.empty() && !t.starts_with('#')) {
            const std::size_t eq = t.find('=');
            if (eq != std::string_view::npos) {
                line.is_entry = true;
                line.is_key = in_group && trimmed(t.substr(0, eq)) == key;
            }
        }
        lines.push_back(line);
    }
    return lines;
}

std::string join(const std::vector<std::string>& lines, bool final_newline) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 < lines.size() || final_newline) out.push_back('\n');
    }
    return out;
}

}  // namespace

std::optional<std::string> kconfig_entry(std::string_view text, std::string_view group, std::string_view key) {
    std::optional<std::string> value;
    for (const Line& line : scan(text, group, key)) {
        if (!line.is_key) continue;
        const std::string_view t = trimmed(line.text);
        value = std::string(trimmed(t.substr(t.find('=') + 1)));
    }
    return value;
}

std::string kconfig_with_entry(std::string_view text, std::string_view group, std::string_view key,
                               const std::optional<std::string>& value) {
    const std::vector<Line> lines = scan(text, group, key);
    const bool final_newline = text.empty() || text.ends_with('\n');
    std::string entry;
    if (value) entry.append(key).append("=").append(*value);
    std::string header_line;
    header_line.append("[").append(group).append("]");

    std::size_t last_key = lines.size();
    std::size_t last_in_group = lines.size();  // the group's last entry, else its header
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].is_key) last_key = i;
        const std::string_view t = trimmed(lines[i].text);
        const bool header = t == header_line;
        if (header || (lines[i].in_group && lines[i].is_entry)) last_in_group = i;
    }

    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].is_key) {
            if (value && i == last_key) out.push_back(entry);
            continue;
        }
        out.emplace_back(lines[i].text);
        if (value && last_key == lines.size() && i == last_in_group) out.push_back(entry);
    }
    if (value && last_key == lines.size() && last_in_group == lines.size()) {
        // A group of its own at the end, apart from what comes before.
        if (!out.empty() && !trimmed(out.back()).empty()) out.emplace_back();
        out.push_back(header_line);
        out.push_back(entry);
        return join(out, true);
    }
    return join(out, final_newline);
}

}  // namespace quillon
