#include "proto/trojan.h"

#include "proto/trojan_codec.h"

namespace quillon {

Task<Result<StreamPtr>> trojan_handshake(StreamPtr transport, std::string password,
                                         TargetAddress target, ConstByteSpan first) {
    Result<std::vector<std::uint8_t>> request = build_trojan_request(password, target);
    if (!request) co_return request.take_error();
    const auto* data = reinterpret_cast<const std::uint8_t*>(first.data());
    request->insert(request->end(), data, data + first.size());
    auto bytes = std::as_bytes(std::span(*request));
    if (Status s = co_await write_all(*transport, bytes); !s) co_return s.take_error();
    if (Status s = co_await transport->flush(); !s) co_return s.take_error();
    co_return std::move(transport);
}

}  // namespace quillon
