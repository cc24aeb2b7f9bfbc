/*
 * Renders an argument list as a single line of text, going byte by byte so that quotes, line
 * breaks and other control characters inside an argument cannot be mistaken for the list's own
 * punctuation or split the line.
 */
#include "app/boot.h"

#include <cstdio>

namespace quillon {

// The argument list as a bracketed list of quoted, escaped items.
std::string format_boot_args(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out.append(", ");
        out.push_back('"');
        for (const char c : args[i]) {
            // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20
            // test; as unsigned they reach the output unchanged, which keeps UTF-8 text intact.
            const auto u = static_cast<unsigned char>(c);
            switch (c) {
                case '"': out.append("\\\""); break;
                case '\\': out.append("\\\\"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                case '\0': out.append("\\0"); break;
                default:
                    if (u < 0x20 || u == 0x7F) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u{%x}", u);
                        out.append(buf);
                    } else {
                        out.push_back(c);
                    }
            }
        }
        out.push_back('"');
    }
    out.push_back(']');
    return out;
}

}  // namespace quillon
