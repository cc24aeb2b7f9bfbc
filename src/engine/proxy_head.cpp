/*
 * Turns the bytes received from a proxy client, or from the server answering it, into targets,
 * rewritten heads and a body's end, without reading or writing any connection. The SOCKS5 and
 * head-finding functions start again from the first byte of the buffer they are given, so a caller
 * adds bytes and asks again while the answer is that more are needed. A forwarded request goes
 * through parse_http_forward_head, whose framing then sets up an HttpBodyEnd; that object does
 * keep state and must see the body's bytes once, in order. Answers to such requests go through
 * forwarded_response_head. Both head rewriters split lines with crlf_lines, so they agree on where
 * a line ends.
 */
#include "engine/proxy_head.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"

namespace quillon {

namespace {

std::uint8_t u8(std::byte b) { return std::to_integer<std::uint8_t>(b); }

// The view borrows the caller's bytes, so it must not outlive them.
std::string_view as_text(HeadBytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// CONNECT targets may write the port with a leading "+".
std::optional<std::uint16_t> parse_target_port(std::string_view text) {
    // One sign is dropped at most: "+443" is read as 443, while "++443" still hands a "+" to
    // parse_port.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parse_port(text);
}

}  // namespace

// The greeting's length is known from its second byte: 05 01 00 gives 2 + 1 = 3, and a method
// count of zero gives 2. The version byte is not checked here.
std::optional<std::size_t> socks5_greeting_length(HeadBytes bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const std::size_t length = 2 + std::size_t{u8(bytes[1])};
    if (bytes.size() < length) return std::nullopt;
    return length;
}

// Works out the whole request's length from the address type before it reads the address, and sets
// `complete` as its last step. Until then the status stays `need_more`, though `command` may
// already be filled in, so the status has to be looked at first.
Socks5Request parse_socks5_request(HeadBytes bytes) {
    Socks5Request out;
    if (bytes.size() < 4) return out;
    out.command = u8(bytes[1]);
    std::size_t address_length = 0;
    switch (u8(bytes[3])) {
        case 0x01: address_length = 4; break;
        case 0x04: address_length = 16; break;
        case 0x03:
            // The name's length byte is the fifth byte; it has to be there before it can be read.
            if (bytes.size() < 5) return out;
            // The length byte counts as part of the address. For a 4-byte name this is 5, and the
            // request is 4 + 5 + 2 = 11 bytes long.
            address_length = 1 + std::size_t{u8(bytes[4])};
            break;
        default:
            out.status = HeadParse::failed;
            return out;
    }
    // Header, address and two port bytes. Anything after `length` is not part of the request and
    // is left for the caller.
    const std::size_t length = 4 + address_length + 2;
    if (bytes.size() < length) return out;

    const HeadBytes address = bytes.subspan(4, address_length);
    switch (u8(bytes[3])) {
        case 0x01: {
            std::array<std::uint8_t, 4> ip{};
            std::transform(address.begin(), address.end(), ip.begin(), u8);
            out.target.host = ipv4_text(ip);
            break;
        }
        case 0x04: {
            std::array<std::uint8_t, 16> ip{};
            std::transform(address.begin(), address.end(), ip.begin(), u8);
            out.target.host = ipv6_text(ip);
            break;
        }
        default:
            // Skips the length byte. The name comes from the client and may hold any bytes, so
            // invalid UTF-8 is replaced; a name of length zero gives an empty host and still
            // counts as complete.
            out.target.host = utf8_lossy(as_text(address.subspan(1)));
            break;
    }
    // High byte first: 01 BB gives 0x01 << 8 | 0xBB = 443.
    out.target.port = static_cast<std::uint16_t>(u8(bytes[length - 2]) << 8 | u8(bytes[length - 1]));
    out.length = length;
    out.status = HeadParse::complete;
    return out;
}

std::string ipv4_text(std::span<const std::uint8_t, 4> ip) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return buf;
}

// Joins the bytes into eight groups, picks the run of zeros to shorten, then prints the groups.
// For 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 are equally long, so the first is shortened
// and the text is 2001:db8::1:0:0:1.
std::string ipv6_text(std::span<const std::uint8_t, 16> ip) {
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);

    const bool ipv4_mapped = std::all_of(groups.begin(), groups.begin() + 5, [](auto g) { return g == 0; }) &&
                             groups[5] == 0xFFFF;
    if (ipv4_mapped) {
        return "::ffff:" + ipv4_text(std::span<const std::uint8_t, 4>(ip.subspan<12, 4>()));
    }

    // The longest run of zero groups, if it spans at least two; the first one on a tie.
    std::size_t best_start = 8, best_length = 1;
    // With `best_length` starting at 1, a single zero group does not win, and the strict
    // comparison below keeps the earlier of two equal runs. If no run qualifies, `best_start`
    // stays 8, an index the printing loop does not reach.
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }

    std::string out;
    char buf[8];
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own increment steps over the last group of the run.
            i += best_length - 1;
            continue;
        }
        // No separator at the start or right after "::", which already ends in a colon. For ::1
        // the run covers groups 0 to 6 and the last group is appended directly.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        out += buf;
    }
    return out;
}

std::optional<std::size_t> find_http_head_end(HeadBytes bytes, std::size_t searched) {
    const std::string_view text = as_text(bytes);
    // The blank line may have arrived in pieces, with up to three of its four bytes already
    // searched. If 20 searched bytes ended in "\r\n\r", the search resumes at 17 and finds the end
    // once the "\n" comes, returning 21.
    const std::size_t from = searched >= 3 ? searched - 3 : 0;
    const std::size_t at = text.find("\r\n\r\n", from);
    if (at == std::string_view::npos) return std::nullopt;
    return at + 4;
}

// Accepts a bare LF as the end of the request line, unlike the forwarding parser below, because
// nothing of this head is passed on from here.
HttpConnectRequest parse_http_connect_head(HeadBytes head) {
    std::string_view line = as_text(head);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string text = utf8_lossy(line);

    const auto words = first_words(text, 2);
    HttpConnectRequest out;
    if (!words.empty()) {
        std::string method(words[0]);
        for (char& c : method) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        out.is_connect = method == "CONNECT";
    }
    // The target is filled in whatever the method is, so `is_connect` must be checked first. A
    // line with no second word gives an empty host and port 80.
    out.target = parse_connect_target(words.size() > 1 ? words[1] : std::string_view{});
    return out;
}

namespace {

// The headers a proxy takes for itself or for its own connection to the client.
bool is_proxy_header(std::string_view name) {
    for (std::string_view own : {"proxy-connection", "proxy-authorization", "connection", "keep-alive"}) {
        if (equals_ascii_nocase(name, own)) return true;
    }
    return false;
}

// The headers of the server's connection to the proxy, which the client does not get.
bool is_connection_header(std::string_view name) {
    for (std::string_view own : {"proxy-connection", "connection", "keep-alive"}) {
        if (equals_ascii_nocase(name, own)) return true;
    }
    return false;
}

// Optional white space around a header value or list element (RFC 9110 section 5.6.3).
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The body's end from the Transfer-Encoding and Content-Length values (each a comma-joined
// list of every such header's value), or nothing when it cannot be told for sure.
std::optional<HttpBodyFraming> body_framing(const std::optional<std::string>& transfer_encoding,
                                            const std::optional<std::string>& content_length) {
    HttpBodyFraming out;
    if (transfer_encoding) {
        // Both would leave the end to whichever of them the server believes.
        if (content_length) return std::nullopt;
        // Keeps the last element that is not empty: "gzip, chunked" leaves "chunked" and is
        // accepted, "chunked, gzip" is refused because the final coding does not mark the end. A
        // header with an empty value leaves nothing here and is refused too.
        std::string_view last;
        for (std::string_view rest = *transfer_encoding; !rest.empty();) {
            const std::size_t comma = rest.find(',');
            if (const std::string_view coding = trim_ows(rest.substr(0, comma)); !coding.empty()) last = coding;
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
        if (!equals_ascii_nocase(last, "chunked")) return std::nullopt;
        out.kind = HttpBodyFraming::Kind::chunked;
        return out;
    }
    // With neither header the request has no body, which is what a default HttpBodyFraming says.
    if (!content_length) return out;
    std::optional<std::uint64_t> length;
    // The loop has no end condition so that an empty value is still looked at once and refused.
    // "5, 5" gives 5; "5,6" and "5," are refused.
    for (std::string_view rest = *content_length;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view digits = trim_ows(rest.substr(0, comma));
        // Eighteen digits stay below 2^63, so the sum below cannot overflow. Leading zeros count
        // towards the limit.
        if (digits.empty() || digits.size() > 18 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (length && *length != value) return std::nullopt;
        length = value;
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    out.kind = HttpBodyFraming::Kind::length;
    out.length = *length;
    return out;
}

// The head's lines without their CR LF, the blank line's included, when every line ends in
// CR LF; nothing otherwise: a bare LF would leave part of one line in another.
std::optional<std::string_view> crlf_lines(HeadBytes head) {
    std::string_view text = as_text(head);
    // The callers rely on this ending: after the suffix is cut, the text still ends in CR LF, so
    // their searches for the end of each line succeed without a check for npos.
    if (!text.ends_with("\r\n\r\n")) return std::nullopt;
    for (std::size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
        if (lf == 0 || text[lf - 1] != '\r') return std::nullopt;
    }
    text.remove_suffix(2);  // every line now ends in CR LF
    return text;
}

}  // namespace

// Reads the request line, splits the address, then goes through the headers once, copying those to
// keep and collecting the two that decide the framing. The framing is judged after the last
// header, since a later one can contradict an earlier one. Any doubt returns nothing rather than a
// partly built request.
std::optional<HttpForwardRequest> parse_http_forward_head(HeadBytes head) {
    const std::optional<std::string_view> lines = crlf_lines(head);
    if (!lines) return std::nullopt;
    const std::string_view text = *lines;

    const std::size_t line_end = text.find("\r\n");
    const std::string_view line = text.substr(0, line_end);
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    // Two separate spaces are needed; with one, the line has no version and both searches find the
    // same place.
    if (first_space == std::string_view::npos || first_space == last_space) return std::nullopt;
    const std::string_view method = line.substr(0, first_space);
    const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
    const std::string_view version = line.substr(last_space + 1);
    constexpr std::string_view scheme = "http://";
    if (equals_ascii_nocase(method, "CONNECT") || target.size() < scheme.size() ||
        !equals_ascii_nocase(target.substr(0, scheme.size()), scheme)) {
        return std::nullopt;
    }

    std::string_view authority = target.substr(scheme.size());
    std::string path;
    if (const std::size_t end = authority.find_first_of("/?#"); end != std::string_view::npos) {
        path = authority.substr(end);
        authority = authority.substr(0, end);
    }
    // A fragment is meant for the client alone and is not sent to a server.
    if (const std::size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
    if (!path.starts_with('/')) path = "/" + path;
    // The path is already cut off, so an "@" in it is not mistaken for this one. This has to come
    // before the port is split off, because the user part may hold a ":" of its own. The Host line
    // added below uses this shortened authority as well.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    HttpForwardRequest out;
    std::string_view port_text;
    // An IPv6 address holds colons, so its port is looked for after the "]" and not at the last
    // ":". "[::1]:8080" gives the host "::1" and port 8080; text other than ":port" after the
    // bracket is refused.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.target.host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        if (!rest.empty()) port_text = rest.substr(1);
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        out.target.host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    } else {
        out.target.host = authority;
    }
    if (out.target.host.empty()) return std::nullopt;
    out.target.port = 80;
    if (!port_text.empty()) {
        const std::optional<std::uint16_t> port = parse_port(port_text);
        if (!port || *port == 0) return std::nullopt;
        out.target.port = *port;
    }

    out.head.reserve(text.size() + 40);
    out.head.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
    std::string headers;
    bool has_host = false;
    bool dropping = false;  // the header being left out goes on over folded lines
    std::optional<std::string> transfer_encoding;
    std::optional<std::string> content_length;
    std::string* framing = nullptr;  // the value of the one of them that goes on over folded lines
    for (std::size_t at = line_end + 2; at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        const std::string_view header = text.substr(at, end - at);
        at = end + 2;
        // A folded line shares the fate of the header it continues. Its text also joins the
        // framing value, so "Transfer-Encoding: gzip," followed by " chunked" is judged as the
        // whole list.
        if (header.starts_with(' ') || header.starts_with('\t')) {
            if (!dropping) headers.append(header).append("\r\n");
            if (framing) framing->append(" ").append(header);
            continue;
        }
        const std::size_t colon = header.find(':');
        const std::string_view raw_name = header.substr(0, colon);
        // "Name :" is refused by servers (RFC 9112 section 5.1) or read by some as another
        // header, which would leave the body's end in doubt.
        if (raw_name.ends_with(' ') || raw_name.ends_with('\t')) return std::nullopt;
        const std::string_view name = trim(raw_name);
        const std::string_view value = colon == std::string_view::npos ? std::string_view{} : header.substr(colon + 1);
        std::optional<std::string>* list = equals_ascii_nocase(name, "transfer-encoding") ? &transfer_encoding
                                           : equals_ascii_nocase(name, "content-length")  ? &content_length
                                                                                           : nullptr;
        // Cleared for each new header, or the folded lines of an unrelated one would be added to
        // the previous framing value.
        framing = nullptr;
        if (list) {
            // Repeated headers are joined with a comma, as one list: two "Content-Length: 5" lines
            // become " 5, 5", which body_framing accepts.
            if (*list)
                (*list)->append(",");
            else
                list->emplace();
            // The pointer goes into the string inside the optional, which is declared outside the
            // loop and so outlives the step to the next line.
            framing = &(*list)->append(value);
        }
        dropping = is_proxy_header(name);
        has_host = has_host || equals_ascii_nocase(name, "host");
        if (!dropping) headers.append(header).append("\r\n");
    }
    const std::optional<HttpBodyFraming> body = body_framing(transfer_encoding, content_length);
    if (!body) return std::nullopt;
    out.body = *body;
    // A Host the client sent is passed on unchanged. The added one keeps the port and any brackets
    // as they were in the address.
    if (!has_host) out.head.append("Host: ").append(authority).append("\r\n");
    out.head.append(headers).append("Connection: close\r\n\r\n");
    return out;
}

HttpBodyEnd::HttpBodyEnd(const HttpBodyFraming& framing) {
    switch (framing.kind) {
        case HttpBodyFraming::Kind::none: state_ = State::ended; break;
        case HttpBodyFraming::Kind::length:
            left_ = framing.length;
            // A stated length of zero ends here, because take() changes the state only when given
            // bytes: ended() would otherwise stay false until the client sent something more.
            state_ = left_ == 0 ? State::ended : State::length;
            break;
        case HttpBodyFraming::Kind::chunked: state_ = State::size; break;
    }
}

// Moves through the states byte by byte, but crosses data in one step, and keeps its place between
// calls, so the input may be split anywhere. For "5\r\nhello\r\n0\r\n\r\nGET" it returns 3 + 5 + 2
// + 3 + 2 = 15 and leaves "GET" out.
std::size_t HttpBodyEnd::take(HeadBytes bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && state_ != State::ended && state_ != State::failed) {
        if (state_ == State::length || state_ == State::data) {
            // The minimum is taken in 64 bits, so a large `left_` is not cut short where size_t is
            // narrower; the result is at most the bytes at hand and fits.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - at));
            at += n;
            left_ -= n;
            // `left_` is zero at this point, which the next chunk's size relies on as its starting
            // value.
            if (left_ == 0) state_ = state_ == State::length ? State::ended : State::data_cr;
            continue;
        }
        const char c = static_cast<char>(bytes[at]);
        const auto expect = [this, c](char wanted, State next) { state_ = c == wanted ? next : State::failed; };
        switch (state_) {
            case State::size:
                if (const int digit = hex_digit_value(c); digit >= 0) {
                    // Checked before the shift: at most 2^59 becomes at most 2^63, plus a digit of
                    // up to 15, which still fits in 64 bits.
                    if (left_ > (std::uint64_t{1} << 59)) {
                        state_ = State::failed;
                        break;
                    }
                    left_ = left_ << 4 | static_cast<std::uint64_t>(digit);
                    digits_ = true;
                } else if (!digits_) {
                    // A size line needs at least one digit, so an empty line here is an error and
                    // not a chunk of size zero.
                    state_ = State::failed;
                } else if (c == ';' || c == ' ' || c == '\t') {
                    state_ = State::extension;
                } else {
                    expect('\r', State::size_lf);
                }
                break;
            case State::extension:
                if (c == '\r') state_ = State::size_lf;
                if (c == '\n') state_ = State::failed;
                break;
            case State::size_lf:
                // A chunk of size zero is the last one and has no data; trailer lines or the final
                // blank line follow it.
                expect('\n', left_ == 0 ? State::trailer_start : State::data);
                break;
            case State::data_cr: expect('\r', State::data_lf); break;
            case State::data_lf:
                expect('\n', State::size);
                // The next size line has to bring digits of its own.
                digits_ = false;
                break;
            case State::trailer_start:
                // A CR at the start of a line means the line is blank and the body is about to
                // end; any other byte except LF begins a trailer line, which is passed over up to
                // its CR LF.
                if (c == '\r') state_ = State::last_lf;
                else state_ = c == '\n' ? State::failed : State::trailer;
                break;
            case State::trailer:
                if (c == '\r') state_ = State::trailer_lf;
                if (c == '\n') state_ = State::failed;
                break;
            case State::trailer_lf: expect('\n', State::trailer_start); break;
            case State::last_lf: expect('\n', State::ended); break;
            default: break;
        }
        // The byte that breaks the format is not counted, so the result covers the bytes accepted
        // before it.
        if (state_ != State::failed) ++at;
    }
    return at;
}

HttpResponseHead forwarded_response_head(HeadBytes bytes) {
    HttpResponseHead out;
    constexpr std::string_view version = "HTTP/1.";
    // Compares as much as has arrived: "HT" may still become a version and waits for more, while
    // "SSH" is settled as unreadable at once, without waiting for a blank line that may not come.
    const std::string_view start = as_text(bytes.first(std::min(bytes.size(), version.size())));
    if (!version.starts_with(start)) {
        out.kind = HttpResponseHead::Kind::unreadable;
        return out;
    }
    const std::optional<std::size_t> end = find_http_head_end(bytes);
    if (!end) return out;
    // From here the head is whole, so each early return below means unreadable; the kind changes
    // once the status line has passed its checks.
    out.kind = HttpResponseHead::Kind::unreadable;
    const std::optional<std::string_view> lines = crlf_lines(bytes.first(*end));
    if (!lines) return out;
    const std::string_view text = *lines;

    // HTTP/1.x SP 3DIGIT [SP reason]
    const std::size_t line_end = text.find("\r\n");
    const std::string_view line = text.substr(0, line_end);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // In "HTTP/1.1 200 OK" the minor version is at 7, spaces are at 8 and 12, and the code is at 9
    // to 11. A line of exactly 12 characters has no reason and no second space.
    if (line.size() < 12 || !digit(line[7]) || line[8] != ' ' || (line.size() > 12 && line[12] != ' ') ||
        !std::all_of(line.begin() + 9, line.begin() + 12, digit)) {
        return out;
    }
    // Counts the server's own bytes, not those of the rewritten `head`, whose size may differ;
    // what follows this length in the buffer has not been looked at.
    out.length = *end;
    // After 101 the connection changes protocol and no further HTTP head is due, so it is treated
    // as final. For an interim answer `head` stays empty.
    if (line[9] == '1' && line.substr(9, 3) != "101") {
        out.kind = HttpResponseHead::Kind::interim;
        return out;
    }
    out.kind = HttpResponseHead::Kind::final;
    out.head.reserve(text.size() + 20);
    out.head.append(line).append("\r\n");
    bool dropping = false;  // the header being left out goes on over folded lines
    for (std::size_t at = line_end + 2; at < text.size();) {
        const std::size_t next = text.find("\r\n", at);
        const std::string_view header = text.substr(at, next - at);
        at = next + 2;
        // Folded lines leave `dropping` as it was, so they go or stay with the header they
        // continue.
        if (!header.starts_with(' ') && !header.starts_with('\t'))
            dropping = is_connection_header(trim(header.substr(0, header.find(':'))));
        if (!dropping) out.head.append(header).append("\r\n");
    }
    out.head.append("Connection: close\r\n\r\n");
    return out;
}

// "[::1]:443" splits at the last colon into "[::1]" and "443" and gives the host "::1" with port
// 443. An unusable port does not refuse the target: "h.example:99999" gets port 80.
TargetAddress parse_connect_target(std::string_view target) {
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return TargetAddress{std::string(target), 80};
    std::string_view host = target.substr(0, colon);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return TargetAddress{std::string(host), parse_target_port(target.substr(colon + 1)).value_or(80)};
}

}  // namespace quillon
