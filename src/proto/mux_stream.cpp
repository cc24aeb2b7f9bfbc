#include "proto/mux_stream.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "proto/mux_codec.h"

namespace quillon {
namespace {

// Each tunnel has the connection to itself, so one session id serves all of them; v2ray's
// own client numbers its first session 1 as well.
constexpr std::uint16_t k_session = 1;

// Sending and receiving touch disjoint members, so a relay may read and write at once.
class MuxStream final : public Stream {
public:
    MuxStream(StreamPtr inner, TargetAddress target) : inner_(std::move(inner)), target_(std::move(target)) {}

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        if (buf.empty()) co_return std::size_t{0};
        for (;;) {
            std::size_t n = 0;
            Status s = receiver_.read_into(buf, n);
            if (n > 0) co_return n;
            if (!s) co_return s.take_error();
            if (receiver_.ended()) co_return std::size_t{0};
            auto got = co_await inner_->read(receiver_.space());
            if (!got) co_return got.take_error();
            if (*got == 0) {
                if (Status f = receiver_.finish(); !f) co_return f.take_error();
                co_return std::size_t{0};
            }
            receiver_.commit(*got);
        }
    }

    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        if (buf.empty()) co_return std::size_t{0};
        if (ended_) co_return Error::other("mux: write after the session's end");
        if (sent_ == out_.size()) {
            const std::size_t n = std::min(buf.size(), k_mux_max_data);
            out_.clear();
            sent_ = 0;
            if (!opened_) {
                if (Status s = append_mux_new(out_, k_session, target_, buf.first(n)); !s) co_return s.take_error();
                opened_ = true;
            } else {
                append_mux_keep(out_, k_session, buf.first(n));
            }
            framed_ = n;
        } else if (buf.size() < framed_) {
            // The earlier attempt framed these bytes already; the caller must offer them again.
            co_return Error::other("mux: write retried with fewer bytes than were framed");
        }
        if (Status s = co_await send_rest(); !s) co_return s.take_error();
        co_return std::exchange(framed_, 0);
    }

    Task<Status> flush() override { co_return co_await inner_->flush(); }

    Task<Status> shutdown() override {
        if (ended_) co_return Status{};
        if (Status s = co_await send_rest(); !s) co_return s;
        out_.clear();
        sent_ = 0;
        framed_ = 0;
        append_mux_end(out_, k_session);
        ended_ = true;
        if (Status s = co_await send_rest(); !s) co_return s;
        co_return co_await inner_->flush();
    }

    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    bool read_ready() override { return receiver_.ready(); }

private:
    // A frame counts as written only once the transport took all of it.
    Task<Status> send_rest() {
        while (sent_ < out_.size()) {
            const auto rest = std::as_bytes(std::span(out_)).subspan(sent_);
            auto n = co_await inner_->write(rest);
            if (!n) co_return n.take_error();
            sent_ += *n;
        }
        co_return Status{};
    }

    StreamPtr inner_;
    TargetAddress target_;
    // Sending side.
    std::vector<std::uint8_t> out_;
    std::size_t sent_ = 0;
    std::size_t framed_ = 0;  // caller bytes inside the unsent frame
    bool opened_ = false;
    bool ended_ = false;
    // Receiving side.
    MuxReceiver receiver_{k_session};
};

}  // namespace

StreamPtr mux_session_open(StreamPtr inner, TargetAddress target) {
    return std::make_unique<MuxStream>(std::move(inner), std::move(target));
}

}  // namespace quillon
