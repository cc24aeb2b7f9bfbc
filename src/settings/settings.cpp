#include "settings/settings.h"

#include <nlohmann/json.hpp>

#include "core/data_dir.h"
#include "core/platform.h"
#include "core/utf8.h"

namespace quillon {

namespace {

std::filesystem::path settings_path() { return app_data_dir() / "config.json"; }

// Reads the top-level object member by member so that a repeated key or a wrong type
// can invalidate the whole file (a DOM parse would silently keep the last duplicate).
// Values of unknown keys are skipped at any depth without being stored.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Filled while parsing goes on, so after a failure it may hold some of the file's values; use
    // it only when the parse succeeded and valid is still true.
    Settings settings;
    bool valid = true;

    bool null() override { return scalar(Kind::other); }
    bool boolean(bool v) override {
        if (depth_ == 1 && current_ == Key::auto_connect) settings.auto_connect = v;
        if (depth_ == 1 && current_ == Key::start_at_login) settings.start_at_login = v;
        return scalar(Kind::boolean);
    }
    bool number_integer(number_integer_t) override { return scalar(Kind::other); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::other); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
    bool string(string_t& v) override {
        if (depth_ == 1) {
            switch (current_) {
                case Key::lang: settings.lang = v; break;
                case Key::custom_source: settings.custom_source = v; break;
                case Key::selected_key: settings.selected_key = v; break;
                default: break;
            }
        }
        return scalar(Kind::string);
    }
    bool binary(binary_t&) override { return fail(); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        return open_container();
    }
    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        current_ = Key::unknown;
        for (std::size_t i = 0; i < std::size(k_keys); ++i) {
            if (k == k_keys[i]) {
                if (seen_[i]) return fail();
                seen_[i] = true;
                current_ = static_cast<Key>(i);
            }
        }
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail();  // the top level must be an object
        return open_container();
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return fail();
    }

private:
    enum class Key { lang, auto_connect, custom_source, selected_key, start_at_login, unknown };
    enum class Kind { string, boolean, other };
    static constexpr const char* k_keys[] = {"lang", "auto_connect", "custom_source", "selected_key",
                                             "start_at_login"};

    bool fail() {
        valid = false;
        return false;
    }
    // A known key's value must be exactly its type; containers never are.
    bool open_container() {
        if (depth_ == 1 && current_ != Key::unknown) return fail();
        ++depth_;
        return true;
    }
    bool scalar(Kind kind) {
        if (depth_ == 0) return fail();
        if (depth_ == 1 && current_ != Key::unknown) {
            const bool flag = current_ == Key::auto_connect || current_ == Key::start_at_login;
            const Kind wanted = flag ? Kind::boolean : Kind::string;
            if (kind != wanted) return fail();
        }
        return true;
    }

    int depth_ = 0;
    Key current_ = Key::unknown;
    bool seen_[std::size(k_keys)] = {};
};

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : s) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out.append("\\u00");
                    out.push_back(k_hex[(c >> 4) & 0xF]);
                    out.push_back(k_hex[c & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
    // The JSON library would skip a byte-order mark and stop at a NUL byte as if the
    // input ended there; neither belongs in the file (valid JSON never holds a raw NUL).
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
        !is_valid_utf8(text)) {
        return std::nullopt;
    }
    SettingsReader reader;
    const bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                              /*strict=*/true);
    if (!ok || !reader.valid) return std::nullopt;
    return reader.settings;
}

std::string serialize_settings(const Settings& s) {
    std::string out = "{\n  \"lang\": ";
    append_json_string(out, s.lang);
    out.append(",\n  \"auto_connect\": ");
    out.append(s.auto_connect ? "true" : "false");
    out.append(",\n  \"custom_source\": ");
    append_json_string(out, s.custom_source);
    out.append(",\n  \"selected_key\": ");
    append_json_string(out, s.selected_key);
    // Only while it is on: the file of a user who never turned it on stays as it always was.
    if (s.start_at_login) out.append(",\n  \"start_at_login\": true");
    out.append("\n}");
    return out;
}

Settings load_settings() {
    auto text = platform::read_file(settings_path());
    // An unreadable file and a rejected one end alike, with every setting at its default; values
    // that came before the error are not kept.
    if (!text.ok()) return {};
    return parse_settings(*text).value_or(Settings{});
}

void save_settings(const Settings& settings) {
    platform::replace_file_atomically(settings_path(), serialize_settings(settings));
}

}  // namespace quillon
