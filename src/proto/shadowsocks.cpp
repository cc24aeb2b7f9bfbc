#include "proto/shadowsocks.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "proto/ss_codec.h"

namespace quillon {
namespace {

// Sending and receiving touch disjoint members (sealer side / opener side), so a relay
// may read and write concurrently from two coroutines.
class SsStream final : public Stream {
public:
    explicit SsStream(StreamPtr inner) : inner_(std::move(inner)) {}

    bool init(SsCipher cipher, std::span<const std::byte> master_key, std::vector<std::byte> salt,
              std::vector<std::uint8_t> header) {
        header_ = std::move(header);
        salt_ = std::move(salt);
        return sealer_.init(master_key, salt_, cipher) &&
               opener_.init(master_key, salt_, SsSaltHistory::process(), cipher);
    }

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        if (buf.empty()) co_return std::size_t{0};
        for (;;) {
            // Everything already received is opened in this call, straight into the caller's
            // buffer where a payload fits; bytes opened before an error come first.
            std::size_t n = 0;
            Status s = opener_.read_into(buf, n);
            if (n > 0) co_return n;
            if (!s) co_return s.take_error();
            // Reads land in the opener's own buffer, never in the caller's, so a read
            // abandoned by a deadline leaves nothing behind in a finished frame.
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
        if (seal_failed_) co_return seal_error();
        if (sealer_.unsent().empty()) {
            const std::size_t n = std::min(buf.size(), SsSealer::max_payload);
            if ((!salt_.empty() && !sealer_.lead(salt_)) ||
                (!header_.empty() && !sealer_.seal(std::as_bytes(std::span(header_)))) || !sealer_.seal(buf.first(n))) {
                seal_failed_ = true;  // a half-sealed pair of chunks cannot be sent
                co_return seal_error();
            }
            salt_.clear();
            header_.clear();
            sealed_payload_ = n;
        } else if (buf.size() < sealed_payload_) {
            // The earlier attempt sealed these bytes already; the caller must offer them again.
            co_return Error::other("ss: write retried with fewer bytes than were sealed");
        }
        // A chunk counts as written only once the transport took all of it; after a
        // failure the rest goes out first on the next call, never sealed again.
        while (!sealer_.unsent().empty()) {
            auto sent = co_await inner_->write(sealer_.unsent());
            if (!sent) co_return sent.take_error();
            sealer_.consume(*sent);
        }
        co_return std::exchange(sealed_payload_, 0);
    }

    Task<Status> flush() override { co_return co_await inner_->flush(); }
    Task<Status> shutdown() override { co_return co_await inner_->shutdown(); }
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    bool read_ready() override { return opener_.ready(); }

    Stream& inner() { return *inner_; }

private:
    static Error seal_error() { return Error::other("ss: aead seal failed"); }

    StreamPtr inner_;
    // Sending side.
    SsSealer sealer_;
    // The salt goes out with the address chunk and the first data, in one write: the server
    // can do nothing with it alone.
    std::vector<std::byte> salt_;
    std::vector<std::uint8_t> header_;
    std::size_t sealed_payload_ = 0;  // caller bytes inside the unsent chunk
    bool seal_failed_ = false;
    // Receiving side.
    SsOpener opener_;
};

// The coroutine half of ss_connect, which has already turned the password into the key.
Task<Result<StreamPtr>> open_stream(StreamPtr tcp, Result<SsMethod> method, SecretBytes master_key,
                                    TargetAddress target) {
    if (!method) co_return method.take_error();
    std::vector<std::uint8_t> header;
    if (auto s = append_address(header, target, k_socks_address_types); !s) {
        co_return s.take_error();
    }
    append_port(header, target.port);

    std::vector<std::byte> salt(method->key_length);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
        co_return Error::other("ss: random source failed");
    }
    auto stream = std::make_unique<SsStream>(std::move(tcp));
    if (!stream->init(method->cipher, master_key, std::move(salt), std::move(header))) {
        co_return Error::other("ss: cipher setup failed");
    }
    co_return StreamPtr(std::move(stream));
}

}  // namespace

// Not a coroutine itself: the password is read before this returns, so no copy of it waits
// in a coroutine frame, and the master key lives only in storage that is wiped.
Task<Result<StreamPtr>> ss_connect(StreamPtr tcp, std::string_view method, std::string_view password,
                                   TargetAddress target) {
    Result<SsMethod> cipher = ss_method(method);
    SecretBytes master_key;
    if (cipher) master_key = ss_master_key(password, cipher->key_length);
    return open_stream(std::move(tcp), std::move(cipher), std::move(master_key), std::move(target));
}

}  // namespace quillon
