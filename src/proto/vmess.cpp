#include "proto/vmess.h"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "proto/vmess_codec.h"

namespace quillon {
namespace {

bool random_fill(std::span<std::uint8_t> out) {
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// Sending and receiving touch disjoint members (sealer side / opener side), so a relay
// may read and write concurrently from two coroutines.
class VmessStream final : public Stream {
public:
    explicit VmessStream(StreamPtr inner) : inner_(std::move(inner)) {}

    bool init(const VmessSession& session, std::span<const std::uint8_t> sealed_header) {
        return sealer_.init(session, sealed_header) && opener_.init(session);
    }

    // The sealed header alone, as the handshake sends it.
    Task<Status> send_header() {
        if (Status s = co_await send_unsent(); !s) co_return s;
        co_return co_await inner_->flush();
    }

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        if (buf.empty()) co_return std::size_t{0};
        for (;;) {
            std::size_t n = 0;
            Status s = opener_.read_into(buf, n);
            if (n > 0) co_return n;
            if (!s) co_return s.take_error();
            if (opener_.ended()) co_return std::size_t{0};
            // Reads land in the opener's own buffer, never in the caller's, so a read
            // abandoned by a deadline leaves nothing behind in a finished chunk.
            auto got = co_await inner_->read(opener_.space());
            if (!got) co_return got.take_error();
            if (*got == 0) {
                if (auto f = opener_.finish(); !f) co_return f.take_error();
                co_return std::size_t{0};
            }
            opener_.commit(*got);
        }
    }

    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        if (buf.empty()) co_return std::size_t{0};
        if (failed_) co_return *failed_;
        if (sealer_.unsent().empty()) {
            const std::size_t n = std::min(buf.size(), VmessSealer::max_payload);
            if (Status s = sealer_.seal(buf.first(n)); !s) {
                failed_ = s.error();
                co_return s.take_error();
            }
            sealed_payload_ = n;
        } else if (buf.size() < sealed_payload_) {
            // The earlier attempt sealed these bytes already; the caller must offer them again.
            co_return Error::other("vmess: write retried with fewer bytes than were sealed");
        }
        // A chunk counts as written only once the transport took all of it; after a
        // failure the rest goes out first on the next call, never sealed again.
        if (Status s = co_await send_unsent(); !s) co_return s.take_error();
        co_return std::exchange(sealed_payload_, 0);
    }

    Task<Status> flush() override { co_return co_await inner_->flush(); }

    // The end marker tells the server our direction is over before the transport's own end.
    // A chunk a refused write left half sent is finished first: without the rest of it the
    // server could read nothing after. Then the end marker.
    Task<Status> shutdown() override {
        if (!failed_ && !ended_) {
            ended_ = true;
            sealed_payload_ = 0;
            if (Status s = co_await send_unsent(); !s) co_return s;
            if (Status s = sealer_.seal({}); !s) co_return s;
            if (Status s = co_await send_unsent(); !s) co_return s;
        }
        co_return co_await inner_->shutdown();
    }

    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    bool read_ready() override { return opener_.ready(); }

private:
    Task<Status> send_unsent() {
        while (!sealer_.unsent().empty()) {
            auto sent = co_await inner_->write(sealer_.unsent());
            if (!sent) co_return sent.take_error();
            sealer_.consume(*sent);
        }
        co_return Status{};
    }

    StreamPtr inner_;
    // Sending side.
    VmessSealer sealer_;
    std::size_t sealed_payload_ = 0;  // caller bytes inside the unsent chunk
    std::optional<Error> failed_;
    bool ended_ = false;
    // Receiving side.
    VmessOpener opener_;
};

Task<Result<StreamPtr>> send_handshake(StreamPtr transport, Result<VmessSession> session,
                                       std::vector<std::uint8_t> sealed) {
    if (!session) co_return session.take_error();
    auto stream = std::make_unique<VmessStream>(std::move(transport));
    const bool ready = stream->init(*session, sealed);
    OPENSSL_cleanse(sealed.data(), sealed.size());
    if (!ready) co_return Error::other("vmess: cipher setup failed");
    if (Status s = co_await stream->send_header(); !s) co_return s.take_error();
    co_return StreamPtr(std::move(stream));
}

// Everything before the first byte goes out: the session, the header, its sealing.
Result<VmessSession> prepare(const VlessUserId& user_id, std::string_view body_security, const TargetAddress& target,
                             std::vector<std::uint8_t>& sealed) {
    Result<VmessSecurity> security = vmess_security(body_security);
    if (!security) return security.take_error();
    std::array<std::uint8_t, 33> random{};
    std::array<std::uint8_t, 4> auth_random{};
    std::array<std::uint8_t, 8> connection_nonce{};
    std::array<std::uint8_t, 16> padding{};
    if (!random_fill(random) || !random_fill(auth_random) || !random_fill(connection_nonce) || !random_fill(padding)) {
        return Error::other("vmess: random source failed");
    }
    VmessSession session = vmess_session(random, *security);
    OPENSSL_cleanse(random.data(), random.size());
    Result<std::vector<std::uint8_t>> header =
        vmess_header(session, target, std::span(padding).subspan(1, padding[0] % 16));
    if (!header) return header.take_error();
    const SecretBytes cmd_key = vmess_cmd_key(user_id);
    const auto auth_id = vmess_auth_id(cmd_key, static_cast<std::int64_t>(std::time(nullptr)), auth_random);
    sealed = vmess_seal_header(cmd_key, *header, auth_id, connection_nonce);
    OPENSSL_cleanse(header->data(), header->size());
    if (sealed.empty()) return Error::other("vmess: header seal failed");
    return session;
}

}  // namespace

// Not a coroutine itself: the keys are drawn and the header sealed before this returns, so
// only the sealed header and the session (in wiped storage) wait in the coroutine frame.
Task<Result<StreamPtr>> vmess_handshake(StreamPtr transport, VlessUserId user_id, std::string_view body_security,
                                        TargetAddress target) {
    std::vector<std::uint8_t> sealed;
    Result<VmessSession> session = prepare(user_id, body_security, target, sealed);
    OPENSSL_cleanse(user_id.data(), user_id.size());
    return send_handshake(std::move(transport), std::move(session), std::move(sealed));
}

}  // namespace quillon
