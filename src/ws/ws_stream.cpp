#include "ws/ws_stream.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ws/frame.h"
#include "ws/handshake.h"

namespace quillon {

namespace {

// The response head is read in small pieces so that little of the frame stream behind it
// is pulled in before we know the handshake worked.
constexpr std::size_t response_piece = 512;
constexpr std::size_t inner_read_size = 16384;
// Reads start this small and take inner_read_size from the first one that fills its offer:
// a connection that only sees small messages keeps a small receive buffer.
constexpr std::size_t small_read_size = 512;

Status fill_random(std::span<std::byte> out) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) {
        return Error::other("ws: random source failed");
    }
    return {};
}

// Growing it leaves the new bytes as they are: a read fills them anyway, and zeroing would make
// every page of the receive buffer resident on a connection that has only ever seen a few bytes.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Reads and writes may run at the same time, from two coroutines that may sit on two
// threads. Each side keeps to its own members; the pong owed for a ping the reader saw
// is the only thing handed across, under pong_mutex_.
// The upgrade still to be sent with early data; see ws_upgrade_with_early_data.
struct DeferredUpgrade {
    std::string path;
    std::string host;
    std::size_t early_limit = 0;
    std::function<void()> ignored;
};

Result<std::string> new_client_key() {
    std::array<std::byte, 16> nonce;
    Status drawn = fill_random(nonce);
    if (!drawn) return drawn.take_error();
    return ws::make_client_key(nonce);
}

// The server's answer to the upgrade request: its head and the frame bytes behind it.
struct UpgradeResponse {
    std::string received;
    std::size_t head_size = 0;
    std::string_view head() const { return std::string_view(received).substr(0, head_size); }
    std::string_view leftover() const { return std::string_view(received).substr(head_size); }
};

Task<Result<UpgradeResponse>> read_upgrade_response(Stream& inner, const std::string& key) {
    const std::string accept = ws::expected_accept(key);
    std::string received;
    for (;;) {
        const std::size_t at = received.size();
        received.resize(at + response_piece);
        auto n = co_await inner.read(ByteSpan(reinterpret_cast<std::byte*>(received.data()) + at, response_piece));
        if (!n) co_return n.take_error();
        received.resize(at + *n);
        if (*n == 0) co_return Error::eof("ws: eof during handshake");

        auto head = ws::parse_upgrade_response(received, accept);
        if (!head) co_return head.take_error();
        if (*head > 0) {
            UpgradeResponse response{std::move(received), *head};
            co_return response;
        }
    }
}

class WsStream final : public Stream {
public:
    WsStream(StreamPtr inner, std::string_view leftover) : inner_(std::move(inner)) { take_leftover(leftover); }
    WsStream(StreamPtr inner, DeferredUpgrade upgrade) : inner_(std::move(inner)), deferred_(std::move(upgrade)) {}

    Task<Result<std::size_t>> read(ByteSpan buf) override;
    Task<Result<std::size_t>> write(ConstByteSpan buf) override;
    Task<Status> flush() override { co_return co_await inner_->flush(); }
    // No close frame: the proxy servers end the tunnel on the inner half-close alone.
    Task<Status> shutdown() override { co_return co_await inner_->shutdown(); }
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    bool read_ready() override;
    bool closed_by_peer() override { return inner_->closed_by_peer(); }
    bool rehome(const asio::any_io_executor& executor) override { return inner_->rehome(executor); }

private:
    void take_leftover(std::string_view leftover) {
        const auto* p = reinterpret_cast<const std::byte*>(leftover.data());
        rx_.assign(p, p + leftover.size());
        rx_begin_ = 0;
        rx_end_ = rx_.size();
    }
    Task<Result<std::size_t>> upgrade_with(ConstByteSpan buf);

    // Takes every complete frame received: data into data_, a ping owed, a close noted. True
    // when it took any.
    Result<bool> parse_received();
    Task<Status> fill_receive_buffer();
    Task<Status> send_pending();
    Result<ws::MaskKey> next_mask_key();
    void owe_pong();

    StreamPtr inner_;
    // Until the first write has upgraded the connection; only that write touches it.
    std::optional<DeferredUpgrade> deferred_;

    // Read side.
    // Raw frame bytes; [rx_begin_, rx_end_) not parsed yet.
    std::vector<std::byte, UninitAllocator<std::byte>> rx_;
    std::size_t rx_begin_ = 0;
    std::size_t rx_end_ = 0;
    bool large_reads_ = false;
    std::vector<std::byte> data_;  // decoded payload; from data_pos_ on not handed over yet
    std::size_t data_pos_ = 0;
    std::vector<std::byte> ping_;
    bool ended_ = false;  // close frame or end of the inner stream

    // Write side. The frames being sent stay here until the inner stream took them all,
    // so a write that was interrupted half-way is finished by the next one.
    std::vector<std::byte> tx_;
    std::size_t tx_sent_ = 0;
    std::array<std::byte, 64> key_pool_{};  // masking keys, drawn in batches
    std::size_t key_pool_pos_ = key_pool_.size();

    // Handed from the read side to the write side.
    std::atomic<bool> pong_owed_{false};
    std::mutex pong_mutex_;
    std::vector<std::byte> pong_payload_;  // guarded by pong_mutex_
};

Task<Result<std::size_t>> WsStream::read(ByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    if (deferred_) co_return Error::other("ws: read before the upgrade");
    for (;;) {
        if (data_pos_ < data_.size()) {
            const std::size_t n = std::min(buf.size(), data_.size() - data_pos_);
            std::memcpy(buf.data(), data_.data() + data_pos_, n);
            data_pos_ += n;
            co_return n;
        }
        if (ended_) co_return std::size_t{0};

        if (rx_begin_ < rx_end_) {
            auto took = parse_received();
            if (!took) co_return took.take_error();
            // Something was taken: hand it over, or look again behind frames we dropped.
            if (*took) continue;
        }

        Status filled = co_await fill_receive_buffer();
        if (!filled) co_return filled.take_error();
    }
}

Result<bool> WsStream::parse_received() {
    data_.clear();
    data_pos_ = 0;
    auto parsed = ws::parse_frames(std::span(rx_).subspan(rx_begin_, rx_end_ - rx_begin_), data_, ping_);
    if (!parsed) return parsed.take_error();
    rx_begin_ += parsed->consumed;
    if (parsed->ping) owe_pong();
    if (parsed->closed) ended_ = true;
    return parsed->consumed > 0;
}

bool WsStream::read_ready() {
    if (data_pos_ < data_.size() || ended_) return true;
    if (rx_begin_ == rx_end_) return false;
    // One pass takes every complete frame received, so what it leaves needs more bytes.
    if (!parse_received()) return true;  // the read parses the same bytes and fails at once
    return data_pos_ < data_.size() || ended_;
}

Task<Status> WsStream::fill_receive_buffer() {
    const std::size_t want = large_reads_ ? inner_read_size : small_read_size;
    if (rx_begin_ == rx_end_) {
        rx_begin_ = rx_end_ = 0;
    } else if (rx_.size() - rx_end_ < want && rx_begin_ > 0) {
        std::memmove(rx_.data(), rx_.data() + rx_begin_, rx_end_ - rx_begin_);
        rx_end_ -= rx_begin_;
        rx_begin_ = 0;
    }
    // Only ever grows, so a warmed-up stream allocates nothing here.
    if (rx_.size() - rx_end_ < want) rx_.resize(rx_end_ + want);

    auto n = co_await inner_->read(std::span(rx_).subspan(rx_end_, want));
    if (!n) co_return n.take_error();
    if (*n == want) large_reads_ = true;
    if (*n == 0) {
        ended_ = true;  // the bytes of an unfinished frame go with it
    }
    rx_end_ += *n;
    co_return Status{};
}

Task<Result<std::size_t>> WsStream::upgrade_with(ConstByteSpan buf) {
    Result<std::string> key = new_client_key();
    if (!key) co_return key.take_error();
    // All of the write or none of it: servers read the protocol's header with one read, which
    // gives them the early data alone, so a header cut at the limit would fail there.
    ConstByteSpan early;
    if (buf.size() <= deferred_->early_limit) early = buf;
    const std::string request = ws::build_upgrade_request(deferred_->path, deferred_->host, *key, early);
    Status written = co_await write_all(*inner_, as_bytes(request));
    if (!written) co_return written.take_error();
    Status flushed = co_await inner_->flush();
    if (!flushed) co_return flushed.take_error();
    Result<UpgradeResponse> response = co_await read_upgrade_response(*inner_, *key);
    if (!response) co_return response.take_error();
    take_leftover(response->leftover());
    std::function<void()> ignored = std::move(deferred_->ignored);
    deferred_.reset();
    if (!early.empty() && ws::selects_protocol(response->head(), ws::base64url(early))) co_return early.size();
    if (!early.empty() && ignored) ignored();
    // No early data, or not taken (a server without it passes the header by): the bytes go
    // as the first frame, whole as ever.
    co_return co_await write(buf);
}

Task<Result<std::size_t>> WsStream::write(ConstByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    if (deferred_) co_return co_await upgrade_with(buf);
    if (tx_sent_ < tx_.size()) {
        Status finished = co_await send_pending();
        if (!finished) co_return finished.take_error();
    }
    tx_.clear();
    tx_sent_ = 0;

    if (pong_owed_.load(std::memory_order_acquire)) {
        auto key = next_mask_key();
        if (!key) co_return key.take_error();
        std::lock_guard lock(pong_mutex_);
        ws::append_frame(tx_, ws::opcode_pong, pong_payload_, *key);
        pong_owed_.store(false, std::memory_order_relaxed);
    }

    const std::size_t n = std::min(buf.size(), ws::max_send_payload);
    auto key = next_mask_key();
    if (!key) co_return key.take_error();
    ws::append_frame(tx_, ws::opcode_binary, buf.first(n), *key);

    Status sent = co_await send_pending();
    if (!sent) co_return sent.take_error();
    co_return n;
}

Task<Status> WsStream::send_pending() {
    while (tx_sent_ < tx_.size()) {
        auto n = co_await inner_->write(std::span<const std::byte>(tx_).subspan(tx_sent_));
        if (!n) co_return n.take_error();
        tx_sent_ += *n;
    }
    co_return Status{};
}

Result<ws::MaskKey> WsStream::next_mask_key() {
    ws::MaskKey key;
    if (key_pool_pos_ + key.size() > key_pool_.size()) {
        Status drawn = fill_random(key_pool_);
        if (!drawn) return drawn.take_error();
        key_pool_pos_ = 0;
    }
    std::memcpy(key.data(), key_pool_.data() + key_pool_pos_, key.size());
    key_pool_pos_ += key.size();
    return key;
}

void WsStream::owe_pong() {
    std::lock_guard lock(pong_mutex_);
    pong_payload_.assign(ping_.begin(), ping_.end());
    pong_owed_.store(true, std::memory_order_release);
}

}  // namespace

Task<Result<StreamPtr>> ws_upgrade(StreamPtr inner, std::string path, std::string host) {
    Result<std::string> key = new_client_key();
    if (!key) co_return key.take_error();
    const std::string request = ws::build_upgrade_request(path, host, *key);

    Status written = co_await write_all(*inner, as_bytes(request));
    if (!written) co_return written.take_error();
    Status flushed = co_await inner->flush();
    if (!flushed) co_return flushed.take_error();

    Result<UpgradeResponse> response = co_await read_upgrade_response(*inner, *key);
    if (!response) co_return response.take_error();
    StreamPtr stream = std::make_unique<WsStream>(std::move(inner), response->leftover());
    co_return std::move(stream);
}

StreamPtr ws_upgrade_with_early_data(StreamPtr inner, std::string path, std::string host, std::size_t early_limit,
                                     std::function<void()> ignored) {
    DeferredUpgrade upgrade{std::move(path), std::move(host), early_limit, std::move(ignored)};
    return std::make_unique<WsStream>(std::move(inner), std::move(upgrade));
}

}  // namespace quillon
