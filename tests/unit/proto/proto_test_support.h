#pragma once
// Running a coroutine to completion in a test, and byte-vector helpers for wire layouts.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "stream/stream.h"

namespace quillon::proto_test {

// Runs `task` on `io` until it finishes; a task still running after `limit` fails the
// test (by exception) instead of hanging it.
template <class T>
T run_task(asio::io_context& io, Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<T> out;
    std::exception_ptr failure;
    bool done = false;
    auto body = [&out, t = std::move(task)]() mutable -> Task<void> { out.emplace(co_await std::move(t)); };
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) {
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
    io.restart();
    if (!done) throw std::runtime_error("task did not finish in time");
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Task<Status> write_bytes(Stream& s, const Bytes& b) {
    return write_all(s, std::as_bytes(std::span(b)));
}

// Reads until end of stream (or `limit` bytes).
inline Task<Result<Bytes>> read_all(Stream& s, std::size_t limit = 1 << 20) {
    Bytes out;
    std::vector<std::byte> buf(4096);
    while (out.size() < limit) {
        Result<std::size_t> n = co_await s.read(buf);
        if (!n) co_return n.take_error();
        if (*n == 0) break;
        auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
        out.insert(out.end(), p, p + *n);
    }
    co_return out;
}

}  // namespace quillon::proto_test
