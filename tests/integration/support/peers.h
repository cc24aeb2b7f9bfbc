#pragma once
// Real proxy servers on 127.0.0.1 for the integration tests and the tunnel benchmark:
// v2ray (VLESS, VMess and Trojan inbounds), trojan, ss-server and ss-v2ray-plugin, each on ports the system
// picked, with certificates made by the openssl tool. Every destination they are asked
// for is allowed; the tests ask for our own HTTP peer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "support/process.h"

namespace quillon::peers {

enum class PeerKind {
    v2ray_vless_tcp,
    v2ray_vless_tls,
    v2ray_vless_ws,
    v2ray_vless_ws_tls,
    v2ray_trojan_tls,
    v2ray_trojan_ws_tls,
    // VMess: one inbound per transport; the body security is the client's choice, so the
    // TCP inbound also serves the other securities.
    v2ray_vmess_tcp,
    v2ray_vmess_tcp_chacha20,
    v2ray_vmess_tcp_none,
    v2ray_vmess_tls,
    v2ray_vmess_ws,
    v2ray_vmess_ws_tls,
    trojan_tls,
    ss_aes_128_gcm,
    ss_aes_256_gcm,
    ss_chacha20_poly1305,
    // ss-v2ray-plugin in server mode in front of the chacha20 ss-server: WebSocket, or
    // WebSocket inside TLS, each with the plugin's default options (Mux.Cool) and with mux=0.
    ss_plugin_ws,
    ss_plugin_ws_tls,
    ss_plugin_ws_mux0,
    ss_plugin_ws_tls_mux0,
};

inline const std::vector<PeerKind>& all_peer_kinds() {
    static const std::vector<PeerKind> kinds{
        PeerKind::v2ray_vless_tcp,  PeerKind::v2ray_vless_tls,     PeerKind::v2ray_vless_ws,
        PeerKind::v2ray_vless_ws_tls, PeerKind::v2ray_trojan_tls, PeerKind::v2ray_trojan_ws_tls,
        PeerKind::v2ray_vmess_tcp,  PeerKind::v2ray_vmess_tcp_chacha20, PeerKind::v2ray_vmess_tcp_none,
        PeerKind::v2ray_vmess_tls,  PeerKind::v2ray_vmess_ws,       PeerKind::v2ray_vmess_ws_tls,
        PeerKind::trojan_tls,       PeerKind::ss_aes_128_gcm,      PeerKind::ss_aes_256_gcm,
        PeerKind::ss_chacha20_poly1305, PeerKind::ss_plugin_ws, PeerKind::ss_plugin_ws_tls,
        PeerKind::ss_plugin_ws_mux0, PeerKind::ss_plugin_ws_tls_mux0};
    return kinds;
}


// A name usable in test names: letters, digits and "_".
const char* peer_kind_name(PeerKind kind);
// The server program the kind needs.
const char* peer_program(PeerKind kind);

struct TestCerts {
    std::filesystem::path ca_cert;           // a test CA ...
    std::filesystem::path server_cert;       // ... and a server certificate it signed,
    std::filesystem::path server_key;        // for 127.0.0.1 and localhost
    std::filesystem::path self_signed_cert;  // a self-signed one for the same names
    std::filesystem::path self_signed_key;
};

// Makes the certificates in `dir` with the openssl tool.
Result<TestCerts> make_test_certs(const std::filesystem::path& dir);

// Whether the kind is ss-v2ray-plugin's, and whether it needs the CA the program under test
// trusts (a build with QUILLON_TEST_CA): the plugin's links cannot say "accept any
// certificate".
bool is_plugin_kind(PeerKind kind);
bool needs_build_ca(PeerKind kind);
bool have_build_ca();

// Owns the peer processes and their files; everything is stopped and removed with it.
class PeerLab {
public:
    // The peers' fallback (trojan's "remote") is 127.0.0.1:http_port.
    explicit PeerLab(std::uint16_t http_port);
    ~PeerLab();
    PeerLab(const PeerLab&) = delete;
    PeerLab& operator=(const PeerLab&) = delete;

    // Starts the process that serves `kind` unless it runs already. One v2ray process
    // serves all v2ray kinds.
    Status ensure(PeerKind kind);

    // The share link a user would paste for the running peer; with `wrong_credential`
    // the user id or password does not match the server's.
    std::string share_link(PeerKind kind, bool wrong_credential = false) const;

    std::uint16_t port(PeerKind kind) const { return ports_.at(kind); }
    // The last lines the peer process wrote, for failure messages.
    std::string log_tail(PeerKind kind) const;

private:
    Status start_v2ray();
    Status start_trojan();
    Status start_ss(PeerKind kind);
    Status start_plugin(PeerKind kind);
    Status ensure_build_ca_cert();
    Status ensure_certs();
    ChildProcess& process_for(PeerKind kind);
    const ChildProcess& process_for(PeerKind kind) const;

    std::uint16_t http_port_;
    TempDir dir_;
    std::optional<TestCerts> certs_;
    std::map<PeerKind, std::uint16_t> ports_;
    ChildProcess v2ray_;
    ChildProcess trojan_;
    std::map<PeerKind, ChildProcess> ss_;  // one ss-server per method
    std::map<PeerKind, ChildProcess> plugins_;
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> build_ca_cert_;  // cert, key
};

}  // namespace quillon::peers
