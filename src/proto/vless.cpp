#include "proto/vless.h"

#include <cstring>

namespace quillon {
namespace {

class VlessStream final : public Stream {
public:
    explicit VlessStream(StreamPtr inner) : inner_(std::move(inner)) {}

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        if (header_.complete() || buf.empty()) return inner_->read(buf);
        return read_header(buf);
    }

    Task<Result<std::size_t>> write(ConstByteSpan buf) override { return inner_->write(buf); }
    Task<Status> flush() override { return inner_->flush(); }
    Task<Status> shutdown() override { return inner_->shutdown(); }
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    // Once the response header is gone, bytes pass through unchanged both ways.
    KernelStream* kernel_stream() override { return header_.complete() ? inner_->kernel_stream() : nullptr; }
    bool read_ready() override { return header_.complete() && inner_->read_ready(); }

private:
    Task<Result<std::size_t>> read_header(ByteSpan buf) {
        // The header is parsed in the caller's buffer, and the payload that shares a read
        // with it is moved to the front; later reads go straight through.
        while (true) {
            Result<std::size_t> got = co_await inner_->read(buf);
            if (!got) co_return got;
            if (*got == 0) {
                // A whole header and then the end (a destination that closed without a word)
                // is a stream that ended, not a broken header.
                if (header_.complete()) co_return std::size_t{0};
                co_return Error::eof("vless: eof in response header");
            }
            auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), *got);
            Result<std::size_t> used = header_.feed(bytes);
            if (!used) co_return used.take_error();
            std::size_t payload = *got - *used;
            if (payload > 0) {
                std::memmove(buf.data(), buf.data() + *used, payload);
                co_return payload;
            }
        }
    }

    StreamPtr inner_;
    VlessResponseParser header_;
};

}  // namespace

Task<Result<StreamPtr>> vless_handshake(StreamPtr transport, VlessUserId user_id,
                                        TargetAddress target, ConstByteSpan first) {
    Result<std::vector<std::uint8_t>> request = build_vless_request(user_id, target);
    if (!request) co_return request.take_error();
    const auto* data = reinterpret_cast<const std::uint8_t*>(first.data());
    request->insert(request->end(), data, data + first.size());
    auto bytes = std::as_bytes(std::span(*request));
    if (Status s = co_await write_all(*transport, bytes); !s) co_return s.take_error();
    if (Status s = co_await transport->flush(); !s) co_return s.take_error();
    co_return StreamPtr(std::make_unique<VlessStream>(std::move(transport)));
}

}  // namespace quillon
