#include "proto/dial.h"

#include "proto/shadowsocks.h"
#include "proto/trojan.h"
#include "proto/vless.h"
#include "proto/vmess.h"
#include "proto/vmess_codec.h"
#include "stream/tcp.h"
#include "tls/tls.h"
#include "ws/ws_stream.h"

namespace quillon {
namespace {

// TLS and WebSocket as the record asks; shared by VLESS, VMess and Trojan.
Task<Result<StreamPtr>> open_transport(StreamPtr tcp, const ServerConfig& server, bool tls) {
    StreamPtr stream = std::move(tcp);
    if (tls) {
        const std::string& name = server.sni.empty() ? server.address : server.sni;
        Task<Result<StreamPtr>> handshake =
            tls_connect(std::move(stream), name, server.allow_insecure, default_trust_store());
        Result<StreamPtr> secured = co_await std::move(handshake);
        if (!secured) co_return secured.take_error();
        stream = std::move(*secured);
    }
    if (server.transport == "ws") {
        const std::string& host = server.host.empty() ? server.address : server.host;
        Result<StreamPtr> upgraded = co_await ws_upgrade(std::move(stream), server.path, host);
        if (!upgraded) co_return upgraded.take_error();
        stream = std::move(*upgraded);
    }
    co_return stream;
}

// What VMess carries: AEAD headers (alterId 0), plain or TLS, over TCP or WebSocket, with a
// body security of its own. Checked before any connection opens.
Status vmess_accepts(const ServerConfig& s) {
    if (s.alter_id != 0) {
        return Error::unsupported("vmess alterId " + std::to_string(s.alter_id) + " (legacy headers) unsupported");
    }
    if (s.security != "none" && s.security != "tls") {
        return Error::unsupported("vmess: security " + s.security + " not supported");
    }
    if (s.transport != "tcp" && s.transport != "ws") {
        return Error::unsupported("vmess: transport " + s.transport + " not supported");
    }
    if (Result<VmessSecurity> body = vmess_security(s.method); !body) return body.take_error();
    return {};
}

Task<Result<StreamPtr>> vmess_open(StreamPtr tcp, const ServerConfig& server, TargetAddress target) {
    // Checked with the connection open but before any byte goes out on it.
    Result<VlessUserId> id = parse_vless_user_id(server.credential);
    if (!id) co_return id.take_error();
    Result<StreamPtr> transport = co_await open_transport(std::move(tcp), server, server.security == "tls");
    if (!transport) co_return transport.take_error();
    co_return co_await vmess_handshake(std::move(*transport), *id, server.method, std::move(target));
}

Task<Result<StreamPtr>> dial_copy(ServerConfig server, TargetAddress target) {
    const bool vless = server.protocol == "vless";
    const bool trojan = server.protocol == "trojan";
    const bool ss = server.protocol == "ss";
    const bool vmess = server.protocol == "vmess";
    if (!vless && !trojan && !ss && !vmess) {
        co_return Error::unsupported("protocol " + server.protocol + " not supported");
    }
    if (vmess) {
        if (Status s = vmess_accepts(server); !s) co_return s.take_error();
    }
    // A destination the request cannot name is refused before any connection opens.
    if (Status s = check_target(target); !s) co_return s.take_error();

    Result<StreamPtr> tcp = co_await tcp_connect(server.address, server.port, k_dial_connect_limit);
    if (!tcp) co_return tcp.take_error();

    if (ss) co_return co_await ss_connect(std::move(*tcp), server.method, server.password, target);
    if (vmess) co_return co_await vmess_open(std::move(*tcp), server, std::move(target));

    if (vless) {
        // Checked with the connection open but before any byte goes out on it.
        Result<VlessUserId> id = parse_vless_user_id(server.credential);
        if (!id) co_return id.take_error();
        Result<StreamPtr> transport = co_await open_transport(std::move(*tcp), server, server.security == "tls");
        if (!transport) co_return transport.take_error();
        co_return co_await vless_handshake(std::move(*transport), *id, std::move(target));
    }

    Result<StreamPtr> transport = co_await open_transport(std::move(*tcp), server, true);
    if (!transport) co_return transport.take_error();
    co_return co_await trojan_handshake(std::move(*transport), server.credential, std::move(target));
}

}  // namespace

Task<Result<StreamPtr>> dial(const ServerConfig& server, const TargetAddress& target) {
    return dial_copy(server, target);
}

}  // namespace quillon
