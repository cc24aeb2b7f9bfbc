#include "proto/dial.h"

#include <array>
#include <mutex>
#include <set>
#include <string>

#include "proto/mux_stream.h"
#include "proto/shadowsocks.h"
#include "proto/ss_codec.h"
#include "proto/trojan.h"
#include "proto/vless.h"
#include "proto/vmess.h"
#include "proto/vmess_codec.h"
#include "stream/tcp.h"
#include "tls/tls.h"
#include "ws/handshake.h"
#include "ws/ws_stream.h"

namespace quillon {
namespace {

// Servers that were sent early data and did not take it. Such a server gets the bytes again as
// data, a round trip later than a plain upgrade would have had them, and a transport opened
// ahead could not be upgraded before its request: so they get plain upgrades from then on.
class EarlyDataRefusals {
public:
    static EarlyDataRefusals& process() {
        static EarlyDataRefusals refusals;
        return refusals;
    }
    bool refused(const std::string& key) const {
        std::lock_guard lock(mutex_);
        return keys_.contains(key);
    }
    void add(const std::string& key) {
        std::lock_guard lock(mutex_);
        keys_.insert(key);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> keys_;
};

std::string early_data_key(const ServerConfig& server, const std::string& host) {
    return server.address + "|" + std::to_string(server.port) + "|" + server.security + "|" + host + "|" + server.path;
}

// TLS and WebSocket as the record asks; shared by VLESS, Trojan and the v2ray-plugin.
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
        const std::size_t early = ws::early_data_limit(server.path);
        std::string key = early_data_key(server, host);
        if (early > 0 && !EarlyDataRefusals::process().refused(key)) {
            auto ignored = [key] { EarlyDataRefusals::process().add(key); };
            co_return ws_upgrade_with_early_data(std::move(stream), server.path, host, early, ignored);
        }
        Result<StreamPtr> upgraded = co_await ws_upgrade(std::move(stream), server.path, host);
        if (!upgraded) co_return upgraded.take_error();
        stream = std::move(*upgraded);
    }
    co_return stream;
}

Status stream_transport(const ServerConfig& s, std::string_view layer) {
    if (s.transport == "tcp" || s.transport == "ws") return {};
    return Error::unsupported(std::string(layer) + ": transport " + s.transport + " not supported");
}

Status vless_accepts(const ServerConfig& s) {
    if (!s.flow.empty()) return Error::unsupported("vless: flow " + s.flow + " not supported");
    if (s.security != "none" && s.security != "tls") {
        return Error::unsupported("vless: security " + s.security + " not supported");
    }
    return stream_transport(s, "vless");
}

// VLESS and VMess: a user id, TLS where the record says so, WebSocket as it asks.
Task<Result<StreamPtr>> user_id_transport(StreamPtr tcp, const ServerConfig& server) {
    // Checked with the connection open but before any byte goes out on it.
    Result<VlessUserId> id = parse_vless_user_id(server.credential);
    if (!id) co_return id.take_error();
    co_return co_await open_transport(std::move(tcp), server, server.security == "tls");
}

Task<Result<StreamPtr>> vless_request(StreamPtr transport, const ServerConfig& server, TargetAddress target,
                                      ConstByteSpan first) {
    Result<VlessUserId> id = parse_vless_user_id(server.credential);
    if (!id) co_return id.take_error();
    co_return co_await vless_handshake(std::move(transport), *id, std::move(target), first);
}

Status trojan_accepts(const ServerConfig& s) {
    if (s.security != "tls") return Error::unsupported("trojan: security " + s.security + " not supported");
    return stream_transport(s, "trojan");
}

Task<Result<StreamPtr>> trojan_transport(StreamPtr tcp, const ServerConfig& server) {
    co_return co_await open_transport(std::move(tcp), server, true);
}

Task<Result<StreamPtr>> trojan_request(StreamPtr transport, const ServerConfig& server, TargetAddress target,
                                       ConstByteSpan first) {
    co_return co_await trojan_handshake(std::move(transport), server.credential, std::move(target), first);
}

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

Task<Result<StreamPtr>> vmess_request(StreamPtr transport, const ServerConfig& server, TargetAddress target,
                                      ConstByteSpan first) {
    Result<VlessUserId> id = parse_vless_user_id(server.credential);
    if (!id) co_return id.take_error();
    Result<StreamPtr> vmess = co_await vmess_handshake(std::move(transport), *id, server.method, std::move(target));
    if (!vmess || first.empty()) co_return vmess;
    if (Status s = co_await write_all(**vmess, first); !s) co_return s.take_error();
    co_return vmess;
}

constexpr std::string_view k_v2ray_plugin = "v2ray-plugin";

// Without a plugin the record's TLS and WebSocket settings mean nothing to Shadowsocks. The
// v2ray-plugin's options became security, transport, host and path when the link was read;
// its other transport (QUIC) is not ours.
Status ss_accepts(const ServerConfig& s) {
    if (Result<SsMethod> m = ss_method(s.method); !m) return m.take_error();
    if (s.plugin.empty()) return {};
    if (s.plugin != k_v2ray_plugin) return Error::unsupported("ss: plugin " + s.plugin + " not supported");
    if (s.transport != "ws") return Error::unsupported("ss: v2ray-plugin mode " + s.transport + " not supported");
    return {};
}

Task<Result<StreamPtr>> ss_transport(StreamPtr tcp, const ServerConfig& server) {
    StreamPtr stream = std::move(tcp);
    if (server.plugin.empty()) co_return stream;
    Result<StreamPtr> carrier = co_await open_transport(std::move(stream), server, server.security == "tls");
    if (!carrier) co_return carrier.take_error();
    stream = std::move(*carrier);
    // The plugin's server hands every session to its Shadowsocks server whatever the session
    // names; its own client names the server it dials, and so do we.
    if (server.plugin_mux) {
        TargetAddress session_target{server.address, server.port};
        stream = mux_session_open(std::move(stream), std::move(session_target));
    }
    co_return stream;
}

Task<Result<StreamPtr>> ss_request(StreamPtr transport, const ServerConfig& server, TargetAddress target,
                                   ConstByteSpan first) {
    Result<StreamPtr> ss = co_await ss_connect(std::move(transport), server.method, server.password, target);
    if (!ss || first.empty()) co_return ss;
    // The address chunk is sealed ahead of the first write's data.
    if (Status s = co_await write_all(**ss, first); !s) co_return s.take_error();
    co_return ss;
}

constexpr std::array<DialKind, 4> k_kinds{{
    {"vless", vless_accepts, user_id_transport, vless_request},
    {"trojan", trojan_accepts, trojan_transport, trojan_request},
    {"vmess", vmess_accepts, user_id_transport, vmess_request},
    {"ss", ss_accepts, ss_transport, ss_request},
}};

const DialKind* find_kind(std::string_view protocol) {
    for (const DialKind& kind : k_kinds) {
        if (kind.protocol == protocol) return &kind;
    }
    return nullptr;
}

Result<const DialKind*> accepting_kind(const ServerConfig& server) {
    const DialKind* kind = find_kind(server.protocol);
    if (kind == nullptr) return Error::unsupported("protocol " + server.protocol + " not supported");
    if (Status s = kind->accepts(server); !s) return s.take_error();
    return kind;
}

Task<Result<StreamPtr>> transport_copy(ServerConfig server) {
    Result<const DialKind*> kind = accepting_kind(server);
    if (!kind) co_return kind.take_error();
    Result<StreamPtr> tcp = co_await tcp_connect(server.address, server.port, k_dial_connect_limit);
    if (!tcp) co_return tcp.take_error();
    co_return co_await (*kind)->transport(std::move(*tcp), server);
}

Task<Result<StreamPtr>> request_copy(StreamPtr transport, ServerConfig server, TargetAddress target,
                                     ConstByteSpan first) {
    Result<const DialKind*> kind = accepting_kind(server);
    if (!kind) co_return kind.take_error();
    if (Status s = check_target(target); !s) co_return s.take_error();
    co_return co_await (*kind)->request(std::move(transport), server, std::move(target), first);
}

Task<Result<StreamPtr>> dial_copy(ServerConfig server, TargetAddress target) {
    Result<const DialKind*> kind = accepting_kind(server);
    if (!kind) co_return kind.take_error();
    // A destination the request cannot name is refused before any connection opens.
    if (Status s = check_target(target); !s) co_return s.take_error();
    Result<StreamPtr> transport = co_await transport_copy(server);
    if (!transport) co_return transport.take_error();
    const ConstByteSpan nothing;
    co_return co_await request_copy(std::move(*transport), std::move(server), std::move(target), nothing);
}

}  // namespace

std::span<const DialKind> dial_kinds() { return k_kinds; }

Status dial_check(const ServerConfig& server) {
    Result<const DialKind*> kind = accepting_kind(server);
    if (!kind) return kind.take_error();
    return {};
}

// Not a coroutine itself: the copies are made during this call, before the task is returned, so
// even a task awaited later does not refer to the caller's objects.
Task<Result<StreamPtr>> dial(const ServerConfig& server, const TargetAddress& target) {
    return dial_copy(server, target);
}

Task<Result<StreamPtr>> dial_transport(const ServerConfig& server) { return transport_copy(server); }

Task<Result<StreamPtr>> dial_request(StreamPtr transport, const ServerConfig& server, const TargetAddress& target,
                                     ConstByteSpan first) {
    return request_copy(std::move(transport), server, target, first);
}

}  // namespace quillon
