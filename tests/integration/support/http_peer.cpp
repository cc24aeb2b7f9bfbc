/*
 * Answers small HTTP/1.1 requests on loopback and makes the same requests over a Stream, with
 * bodies that can be checked by hash at either end. Both directions draw their bytes from one
 * repeating pattern, built once and then just read, so the server's thread and a client can share
 * it. On the server, accept_loop spawns a serve_connection coroutine per socket, which reads a
 * head, picks a route, answers and closes. On the client, http_get and http_post write and flush a
 * request, then leave the answer to read_reply. The header parsing helpers serve both sides.
 */
#include "support/http_peer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace quillon::peers {
namespace {

using asio::ip::tcp;
// Awaited operations give the error code as the first tuple element instead of throwing, so a lost
// connection is an ordinary branch in the coroutines below.
constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// An odd period, so that the pattern does not line up with any buffer size.
constexpr std::size_t k_period = (std::size_t{1} << 20) + 13;
// Tested before another read, after the search for the blank line. A head can therefore pass this
// by up to one buffer, and a longer head that is already complete is accepted.
constexpr std::size_t k_max_head = 16384;

// Holds one period plus a copy of its first window, so that a window starting anywhere in the
// period is contiguous. The function-local static is built once even when two threads arrive
// together.
const std::vector<std::uint8_t>& pattern() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> p(k_period + k_pattern_window);
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        for (std::size_t i = 0; i < k_period; ++i) {
            // splitmix64, one byte per step
            x += 0x9e3779b97f4a7c15ull;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            p[i] = static_cast<std::uint8_t>(z ^ (z >> 31));
        }
        // Joins the end of the period to its start: index k_period repeats index 0. Without this
        // copy, a window near the end of the period would read zeros.
        std::copy(p.begin(), p.begin() + k_pattern_window, p.begin() + k_period);
        return p;
    }();
    return bytes;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: tolower is undefined for a negative char, which a byte above
               // 127 may be.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Takes the whole of `s` or fails: a sign, a space, trailing text, an empty string and a value
// over 64 bits are refused. `out` may still be changed on failure, as "12x" stores 12 and returns
// false.
bool parse_u64(std::string_view s, std::uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Content-Length from the header lines after the first; absent: nullopt, bad: false.
bool find_content_length(std::string_view head, std::optional<std::uint64_t>& length) {
    // Starting at the first line break skips the request or status line. Callers pass the head
    // with its last line's break kept, and the size test ends the loop there. Lines without a
    // colon are passed over, and of repeated headers the last one counts.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        std::size_t start = pos + 2;
        std::size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(trim_spaces(line.substr(0, colon)), "content-length")) {
            std::uint64_t v = 0;
            if (!parse_u64(trim_spaces(line.substr(colon + 1)), v)) return false;
            length = v;
        }
        pos = end;
    }
    return true;
}

std::string response_head(int status, const char* reason, std::uint64_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// `out` lives in the coroutine frame until the write ends. The write's result is dropped, because
// the callers finish with the connection whatever happened.
asio::awaitable<void> send_text(tcp::socket& s, int status, const char* reason, std::string_view body) {
    std::string out = response_head(status, reason, body.size());
    out += body;
    co_await asio::async_write(s, asio::buffer(out), k_tuple);
}

// Owns the socket, so returning from any branch closes the connection.
asio::awaitable<void> serve_connection(tcp::socket s) {
    s.set_option(tcp::no_delay(true));
    std::string head;
    std::vector<char> buf(65536);
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > k_max_head) {
            co_await send_text(s, 400, "Bad Request", "bad request\n");
            co_return;
        }
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), k_tuple);
        if (ec || n == 0) co_return;
        head.append(buf.data(), n);
    }
    // Body bytes may have come with the head, so they are saved before the head is cut. For "GET
    // /hello HTTP/1.1" and a blank line, `end` is 19: the rest starts at 23 and the head keeps 21
    // bytes, including one line break.
    std::string rest = head.substr(end + 4);
    head.resize(end + 2);

    // The views from here on point into `head`, which must not change any more.
    std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    std::optional<std::uint64_t> length;
    // The test for a missing second space comes first, since npos + 1 would wrap to 0 and look at
    // the start of the line.
    if (sp2 == std::string_view::npos || line.substr(sp2 + 1).substr(0, 7) != "HTTP/1." ||
        !find_content_length(head, length)) {
        co_await send_text(s, 400, "Bad Request", "bad request\n");
        co_return;
    }
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);

    std::uint64_t size = 0;
    if (method == "GET" && target == "/hello") {
        co_await send_text(s, 200, "OK", k_hello_body);
    } else if (method == "GET" && target.starts_with("/bytes/") && parse_u64(target.substr(7), size)) {
        std::string out = response_head(200, "OK", size);
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), k_tuple);
        // Sends straight from the shared pattern. A size of 300000 goes out as 262144 and then
        // 37856 bytes; a size of 0 sends just the head. A failed write ends the loop.
        for (std::uint64_t sent = 0; !ec && sent < size;) {
            auto chunk = pattern_at(sent, static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, k_pattern_window)));
            std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(chunk.data(), chunk.size()), k_tuple);
            sent += chunk.size();
        }
    } else if (method == "POST" && target == "/sha256" && length) {
        Sha256 hash;
        std::uint64_t got = std::min<std::uint64_t>(rest.size(), *length);
        hash.update({reinterpret_cast<const std::uint8_t*>(rest.data()), static_cast<std::size_t>(got)});
        while (got < *length) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), k_tuple);
            // An upload that is cut short gets no answer, so a partial hash cannot pass for a real
            // one.
            if (ec || n == 0) co_return;
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *length - got));
            hash.update({reinterpret_cast<const std::uint8_t*>(buf.data()), n});
            got += n;
        }
        co_await send_text(s, 200, "OK", hash.hex());
    } else {
        co_await send_text(s, 404, "Not Found", "not found\n");
    }
    // Ends the sending side after the reply. The error is ignored since the client may already
    // have closed.
    std::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Keeps a reference, so the acceptor must outlive the loop. A cancelled accept or a closed
// acceptor ends it; other errors cost just that one connection. Connections run on the acceptor's
// executor.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(k_tuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;
        asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket)), asio::detached);
    }
}

// Port 0 lets the system choose. The socket is listening on return, so clients may connect before
// the io_context runs. Failures throw.
tcp::acceptor open_acceptor(asio::io_context& io, std::uint16_t port) {
    tcp::acceptor a(io);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    a.open(ep.protocol());
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind(ep);
    a.listen();
    return a;
}

}  // namespace

// May give fewer bytes than asked for, so callers advance by the returned size. With a period of
// 1048589, offset 1048590 starts at index 1.
std::span<const std::uint8_t> pattern_at(std::uint64_t offset, std::size_t size) {
    return {pattern().data() + offset % k_period, std::min(size, k_pattern_window)};
}

std::string pattern_sha256(std::uint64_t size) {
    const auto& p = pattern();
    Sha256 hash;
    for (std::uint64_t done = 0; done < size;) {
        // Works in whole periods from index 0: 2000000 bytes are hashed as 1048589 and then
        // 951411.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, k_period));
        hash.update({p.data(), n});
        done += n;
    }
    return hash.hex();
}

struct Sha256::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
    EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

// Finishes the digest, so neither update() nor hex() may follow. The buffer fits the largest
// digest; SHA-256 fills 32 bytes of it, giving 64 digits.
std::string Sha256::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, md.data(), &len);
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(k_hex[md[i] >> 4]);
        out.push_back(k_hex[md[i] & 15]);
    }
    return out;
}

// The order of members matters: the acceptor is built on `io` and must be destroyed before it.
struct HttpPeer::Impl {
    asio::io_context io{1};
    tcp::acceptor acceptor = open_acceptor(io, 0);
    std::thread thread;
};

// The accept loop is queued before the thread starts; otherwise run() could find no work and
// return at once.
HttpPeer::HttpPeer() : impl_(std::make_unique<Impl>()) {
    asio::co_spawn(impl_->io, accept_loop(impl_->acceptor), asio::detached);
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

HttpPeer::~HttpPeer() {
    // stop() makes run() return with connections still open, and the join keeps `io` alive until
    // the thread has left it.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t HttpPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

int run_http_peer(std::uint16_t port) {
    asio::io_context io{1};
    tcp::acceptor acceptor = open_acceptor(io, port);
    asio::co_spawn(io, accept_loop(acceptor), asio::detached);
    io.run();
    return 0;
}

// The client side, over our own Stream interface.

namespace {

// Reads one reply. Bytes that arrive with the head count as the start of the body.
Task<Result<HttpReply>> read_reply(Stream& stream, bool hash_body) {
    std::vector<std::byte> buf(65536);
    std::string head;
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > k_max_head) co_return Error::invalid_data("http: head too large");
        Result<std::size_t> n = co_await stream.read(buf);
        if (!n) co_return n.take_error();
        if (*n == 0) co_return Error::eof("http: eof before the reply head");
        head.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    HttpReply reply;
    std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    std::uint64_t status = 0;
    // In "HTTP/1.1 200" the status is the three characters at index 9, hence the minimum length of
    // 12.
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || !parse_u64(line.substr(9, 3), status)) {
        co_return Error::invalid_data("http: bad status line: " + std::string(line));
    }
    reply.status = static_cast<int>(status);
    std::optional<std::uint64_t> length;
    if (!find_content_length(std::string_view(head).substr(0, end + 2), length)) {
        co_return Error::invalid_data("http: bad content-length");
    }
    std::optional<Sha256> hash;
    if (hash_body) hash.emplace();
    // Clips to Content-Length, keeps the first 4096 bytes and hashes what remains after clipping.
    // With a length of 5000 and two reads of 3000, the second is cut to 2000, of which 1096 are
    // kept. body_size is raised last because the clipping depends on its old value.
    auto take = [&](const char* data, std::size_t n) {
        if (length) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *length - reply.body_size));
        if (reply.body.size() < 4096) reply.body.append(data, std::min<std::size_t>(n, 4096 - reply.body.size()));
        if (hash) hash->update({reinterpret_cast<const std::uint8_t*>(data), n});
        reply.body_size += n;
    };
    take(head.data() + end + 4, head.size() - end - 4);
    // A length of 0 needs no read. Without a length, end of stream is the normal end of the body;
    // with one, it is an error.
    while (!length || reply.body_size < *length) {
        Result<std::size_t> n = co_await stream.read(buf);
        if (!n) co_return n.take_error();
        if (*n == 0) {
            if (length) co_return Error::eof("http: eof in the body");
            break;
        }
        take(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (hash) reply.body_sha256 = hash->hex();
    co_return reply;
}

}  // namespace

Task<Result<HttpReply>> http_get(Stream& stream, std::string path, bool hash_body) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (Status s = co_await write_all(stream, as_bytes(request)); !s) co_return s.take_error();
    // Flushed before reading: if the stream held the request back, both sides would wait for each
    // other.
    if (Status s = co_await stream.flush(); !s) co_return s.take_error();
    co_return co_await read_reply(stream, hash_body);
}

// Uploads the whole body before reading, which suits a server that answers after the last byte.
// The digest comes back as text in the reply's `body`, to be compared with pattern_sha256(size).
Task<Result<HttpReply>> http_post(Stream& stream, std::uint64_t size) {
    std::string head = "POST /sha256 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n";
    if (Status s = co_await write_all(stream, as_bytes(head)); !s) co_return s.take_error();
    for (std::uint64_t sent = 0; sent < size;) {
        auto chunk = pattern_at(sent, static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, 65536)));
        if (Status s = co_await write_all(stream, std::as_bytes(chunk)); !s) co_return s.take_error();
        sent += chunk.size();
    }
    if (Status s = co_await stream.flush(); !s) co_return s.take_error();
    co_return co_await read_reply(stream, false);
}

Task<Result<HttpReply>> read_http_reply(Stream& stream, bool hash_body) {
    co_return co_await read_reply(stream, hash_body);
}

}  // namespace quillon::peers
