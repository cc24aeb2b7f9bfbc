#pragma once
// Our own HTTP/1.1 server and client for tunnel tests, one request per connection:
//   GET /bytes/N   200 with N bytes of a fixed pseudo-random pattern
//   GET /hello     200 with k_hello_body
//   POST /sha256   200 with the lower-case hex SHA-256 of the request body
//   anything else  400 (unparsable head) or 404
// Trojan's fallback sends it a Trojan request when the password is wrong: that gets 400.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "stream/stream.h"

namespace quillon::peers {

inline constexpr std::string_view k_hello_body = "hello through the tunnel\n";

// Byte `offset` onwards of the body pattern, contiguous for up to k_pattern_window bytes.
inline constexpr std::size_t k_pattern_window = 256 * 1024;
std::span<const std::uint8_t> pattern_at(std::uint64_t offset, std::size_t size);

// SHA-256 of the first `size` bytes of the pattern (what GET /bytes/N sends, what
// http_post uploads), worked out independently of the sending code.
std::string pattern_sha256(std::uint64_t size);

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> data);
    std::string hex();  // ends the hash

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The server on 127.0.0.1, on a port the system picked, served by a thread of its own.
class HttpPeer {
public:
    HttpPeer();
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;
    std::uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Serves on 127.0.0.1:port in the calling thread until the process ends.
int run_http_peer(std::uint16_t port);

struct HttpReply {
    int status = 0;
    std::uint64_t body_size = 0;
    std::string body;         // the first 4096 body bytes
    std::string body_sha256;  // when asked for
};

// One request on `stream` (already connected to the server, directly or through a
// tunnel). The reply is read up to its Content-Length, or to the end of stream.
Task<Result<HttpReply>> http_get(Stream& stream, std::string path, bool hash_body);
// The reply to a request that the caller has sent itself, read as http_get reads it.
Task<Result<HttpReply>> read_http_reply(Stream& stream, bool hash_body);
// Uploads the first `size` pattern bytes to /sha256.
Task<Result<HttpReply>> http_post(Stream& stream, std::uint64_t size);

}  // namespace quillon::peers
