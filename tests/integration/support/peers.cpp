/*
 * Runs real proxy servers as child processes on loopback and writes the share links that reach
 * them. ensure() sends a kind to its starter, which picks ports, passes the settings in a file,
 * arguments or environment variables, starts the program and waits for it to listen, with a few
 * attempts. The starters record ports in `ports_`, and share_link() reads them, so a kind needs a
 * successful ensure() before its link is asked for. The v2ray kinds share one process, and the
 * plugin kinds share one Shadowsocks server behind them. Credentials, paths and ciphers appear in
 * both the server settings and the links and must be changed together.
 */
#include "support/peers.h"

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace quillon::peers {
namespace {

using nlohmann::json;

// The good credentials go into both the server settings and the links. Each wrong id is still a
// well-formed UUID that differs in its last digit, so the link parses and the mismatch is left for
// the server to find. The wrong vless id is also in upper case, which a link parser has to accept.
constexpr const char* k_vless_id = "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5";
constexpr const char* k_wrong_vless_id = "6F1C2D3E-4B5A-4C6D-8E7F-90A1B2C3D4E6";
constexpr const char* k_vmess_id = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* k_wrong_vmess_id = "b831381d-6324-4d53-ad4f-8cda48b30812";
constexpr const char* k_trojan_password = "quillon-test-secret";
constexpr const char* k_ss_password = "quillon-ss-secret";
constexpr const char* k_wrong_password = "not-the-password";
// The limit for one wait on one port, not for a whole start. A v2ray attempt waits on several
// ports in turn.
constexpr auto k_start_limit = std::chrono::seconds(10);
constexpr int k_start_attempts = 3;

Status write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test, so that an error in flushing the last bytes is reported too.
    out.close();
    if (!out) return Error::other("peers: cannot write " + path.string());
    return {};
}

}  // namespace

namespace {

// Uses the self-signed certificate, which no client can check against a CA; the v2ray links with
// TLS therefore allow insecure certificates. json::array is spelled out because the library reads
// a brace list of string-first pairs as an object.
json tls_settings(const TestCerts& certs) {
    return {{"certificates",
             json::array({{{"certificateFile", certs.self_signed_cert.string()},
                           {"keyFile", certs.self_signed_key.string()}}})}};
}

// A null `ws_path` means plain TCP. TLS and WebSocket are independent, which gives the four
// transports used below.
json stream_settings(const TestCerts& certs, bool tls, const char* ws_path) {
    json s = {{"network", ws_path ? "ws" : "tcp"}, {"security", tls ? "tls" : "none"}};
    if (tls) s["tlsSettings"] = tls_settings(certs);
    // v2ray matches the path alone; the links ask for it with a query appended.
    if (ws_path) s["wsSettings"] = {{"path", ws_path}};
    return s;
}

// Builds one v2ray listener with a single user. A protocol other than vless or vmess is given
// trojan's settings.
json inbound(std::uint16_t port, const char* protocol, const json& stream) {
    json settings;
    // Compared as string_view, since == on two char pointers would compare addresses. v2ray
    // insists on "decryption" for vless even though "none" is its value.
    if (std::string_view(protocol) == "vless") {
        settings = {{"clients", json::array({{{"id", k_vless_id}}})}, {"decryption", "none"}};
    } else if (std::string_view(protocol) == "vmess") {
        // The alterId of 0 has to agree with the "aid" that share_link() writes.
        settings = {{"clients", json::array({{{"id", k_vmess_id}, {"alterId", 0}}})}};
    } else {
        settings = {{"clients", json::array({{{"password", k_trojan_password}}})}};
    }
    return {{"listen", "127.0.0.1"},
            {"port", port},
            {"protocol", protocol},
            {"settings", settings},
            {"streamSettings", stream}};
}

// The kinds where a client talks to ss-server directly. The plugin kinds are left out although
// ss-server stands behind them too.
bool is_plain_ss(PeerKind kind) {
    return kind == PeerKind::ss_aes_128_gcm || kind == PeerKind::ss_aes_256_gcm ||
           kind == PeerKind::ss_chacha20_poly1305;
}

// The default also catches kinds that are not plain Shadowsocks. Plugin kinds would get
// aes-256-gcm here, while their server uses chacha20, so share_link() passes the server's kind
// instead of their own.
const char* ss_method_of(PeerKind kind) {
    switch (kind) {
    case PeerKind::ss_aes_128_gcm: return "aes-128-gcm";
    case PeerKind::ss_chacha20_poly1305: return "chacha20-ietf-poly1305";
    default: return "aes-256-gcm";
    }
}

}  // namespace

// These names are more than labels: they name log files, end up in the links and are what the peer
// lab program accepts on its command line. They must stay distinct.
const char* peer_kind_name(PeerKind kind) {
    switch (kind) {
    case PeerKind::v2ray_vless_tcp: return "v2ray_vless_tcp";
    case PeerKind::v2ray_vless_tls: return "v2ray_vless_tls";
    case PeerKind::v2ray_vless_ws: return "v2ray_vless_ws";
    case PeerKind::v2ray_vless_ws_tls: return "v2ray_vless_ws_tls";
    case PeerKind::v2ray_trojan_tls: return "v2ray_trojan_tls";
    case PeerKind::v2ray_trojan_ws_tls: return "v2ray_trojan_ws_tls";
    case PeerKind::v2ray_vmess_tcp: return "v2ray_vmess_tcp";
    case PeerKind::v2ray_vmess_tcp_chacha20: return "v2ray_vmess_tcp_chacha20";
    case PeerKind::v2ray_vmess_tcp_none: return "v2ray_vmess_tcp_none";
    case PeerKind::v2ray_vmess_tls: return "v2ray_vmess_tls";
    case PeerKind::v2ray_vmess_ws: return "v2ray_vmess_ws";
    case PeerKind::v2ray_vmess_ws_tls: return "v2ray_vmess_ws_tls";
    case PeerKind::trojan_tls: return "trojan_tls";
    case PeerKind::ss_aes_128_gcm: return "ss_aes_128_gcm";
    case PeerKind::ss_aes_256_gcm: return "ss_aes_256_gcm";
    case PeerKind::ss_chacha20_poly1305: return "ss_chacha20_poly1305";
    case PeerKind::ss_plugin_ws: return "ss_plugin_ws";
    case PeerKind::ss_plugin_ws_tls: return "ss_plugin_ws_tls";
    case PeerKind::ss_plugin_ws_mux0: return "ss_plugin_ws_mux0";
    case PeerKind::ss_plugin_ws_tls_mux0: return "ss_plugin_ws_tls_mux0";
    }
    return "unknown";
}

// Kinds not listed count as v2ray. A new kind for another program needs a case here, or ensure()
// will look for the wrong program and start the wrong server.
const char* peer_program(PeerKind kind) {
    switch (kind) {
    case PeerKind::trojan_tls: return "trojan";
    case PeerKind::ss_aes_128_gcm:
    case PeerKind::ss_aes_256_gcm:
    case PeerKind::ss_chacha20_poly1305: return "ss-server";
    case PeerKind::ss_plugin_ws:
    case PeerKind::ss_plugin_ws_tls:
    case PeerKind::ss_plugin_ws_mux0:
    case PeerKind::ss_plugin_ws_tls_mux0: return "ss-v2ray-plugin";
    default: return "v2ray";
    }
}

bool is_plugin_kind(PeerKind kind) { return std::string_view(peer_program(kind)) == "ss-v2ray-plugin"; }

// The plugin links carry no permission for insecure certificates, so with TLS the server needs a
// certificate from a CA the client trusts.
bool needs_build_ca(PeerKind kind) {
    return kind == PeerKind::ss_plugin_ws_tls || kind == PeerKind::ss_plugin_ws_tls_mux0;
}

// Uses the same condition as ensure_build_ca_cert(), so a caller can learn beforehand that the TLS
// plugin kinds cannot start in this build. Signing takes both the certificate and the key.
bool have_build_ca() {
#if defined(QUILLON_TEST_CA_CERT) && defined(QUILLON_TEST_CA_KEY)
    return true;
#else
    return false;
#endif
}

// Makes a CA, a server certificate signed by it, and a separate self-signed certificate, all in
// `dir`. On failure, files from the finished steps stay there, and the tool's log is named in the
// error.
Result<TestCerts> make_test_certs(const std::filesystem::path& dir) {
    TestCerts c{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "self.pem", dir / "self.key"};
    auto log = dir / "openssl.log";
    auto ext = dir / "server.ext";
    // openssl does not copy extensions from a request when it signs, so they are supplied by this
    // file. Both the IP address and localhost are listed, so a client may check either name.
    if (Status s = write_file(ext,
                              "basicConstraints=CA:FALSE\n"
                              "keyUsage=digitalSignature,keyEncipherment\n"
                              "extendedKeyUsage=serverAuth\n"
                              "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        !s) {
        return s.take_error();
    }
    // The order matters: the CA must exist before it signs, and the request before it is signed.
    // "-nodes" leaves the keys unencrypted, so neither openssl nor the servers ask for a
    // passphrase.
    std::vector<std::vector<std::string>> steps{
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", (dir / "ca.key").string(), "-out", c.ca_cert.string(), "-days", "2",
         "-subj", "/CN=Quillon Test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", c.server_key.string(), "-out", (dir / "server.csr").string(), "-subj",
         "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", c.ca_cert.string(),
         "-CAkey", (dir / "ca.key").string(), "-CAcreateserial", "-out", c.server_cert.string(),
         "-days", "2", "-extfile", ext.string()},
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         c.self_signed_key.string(), "-out", c.self_signed_cert.string(), "-days", "2", "-subj",
         "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
    };
    // Stops at the first failure, since later steps read the files of earlier ones. argv[1] is the
    // openssl subcommand, such as "req".
    for (const auto& argv : steps) {
        if (run_tool(argv, log) != 0) {
            return Error::other("peers: openssl " + argv[1] + " failed, see " + log.string());
        }
    }
    return c;
}

// Just keeps the port that trojan's settings will name as its fallback; servers start in ensure().
PeerLab::PeerLab(std::uint16_t http_port) : http_port_(http_port) {}

PeerLab::~PeerLab() = default;

// Made once and shared by v2ray and trojan. A failure leaves `certs_` empty, so the next call
// tries again.
Status PeerLab::ensure_certs() {
    if (certs_) return {};
    Result<TestCerts> c = make_test_certs(dir_.path());
    if (!c) return c.take_error();
    certs_ = *c;
    return {};
}

// Maps a kind to the process that serves it. The Shadowsocks and plugin kinds have a process each,
// while the v2ray kinds come down to the same one, so starting or stopping it affects them
// together.
ChildProcess& PeerLab::process_for(PeerKind kind) {
    switch (kind) {
    case PeerKind::trojan_tls: return trojan_;
    default:
        if (is_plain_ss(kind)) return ss_[kind];
        if (is_plugin_kind(kind)) return plugins_[kind];
        return v2ray_;
    }
}

const ChildProcess& PeerLab::process_for(PeerKind kind) const {
    return const_cast<PeerLab*>(this)->process_for(kind);
}

std::string PeerLab::log_tail(PeerKind kind) const { return process_for(kind).log_tail(); }

// Does nothing when the kind's process is running, so it may be called before each use. For v2ray,
// the first kind asked for brings up the others. If a server has died, it is started again on new
// ports, and links taken earlier no longer reach it. A missing program gives "unsupported", which
// a caller can tell from a failed start.
Status PeerLab::ensure(PeerKind kind) {
    if (process_for(kind).running()) return {};
    if (!have_program(peer_program(kind))) {
        return Error::unsupported(std::string(peer_program(kind)) + " is not installed");
    }
    if (is_plain_ss(kind)) return start_ss(kind);
    if (is_plugin_kind(kind)) return start_plugin(kind);
    if (kind == PeerKind::trojan_tls) return start_trojan();
    return start_v2ray();
}

// Ports are picked free and handed over; another process may grab one first, so a peer
// that does not come up is started again on fresh ports.
Status PeerLab::start_v2ray() {
    if (Status s = ensure_certs(); !s) return s;
    // Ten listeners for twelve kinds: the chacha20 and none variants of vmess over TCP are absent
    // because they borrow a listener.
    const PeerKind kinds[] = {PeerKind::v2ray_vless_tcp,    PeerKind::v2ray_vless_tls,
                              PeerKind::v2ray_vless_ws,     PeerKind::v2ray_vless_ws_tls,
                              PeerKind::v2ray_trojan_tls,   PeerKind::v2ray_trojan_ws_tls,
                              PeerKind::v2ray_vmess_tcp,    PeerKind::v2ray_vmess_tls,
                              PeerKind::v2ray_vmess_ws,     PeerKind::v2ray_vmess_ws_tls};
    for (int attempt = 0; attempt < k_start_attempts; ++attempt) {
        // Distinct ports: v2ray would listen twice on one port and share its connections out.
        const std::vector<std::uint16_t> picked = pick_free_ports(std::size(kinds));
        for (std::size_t i = 0; i < std::size(kinds); ++i) ports_[kinds[i]] = picked[i];
        // In VMess the client names the cipher in its request, so one listener serves the three
        // variants and just their links differ. They still need their own entries, because
        // share_link() looks the port up by kind.
        ports_[PeerKind::v2ray_vmess_tcp_chacha20] = ports_[PeerKind::v2ray_vmess_tcp];
        ports_[PeerKind::v2ray_vmess_tcp_none] = ports_[PeerKind::v2ray_vmess_tcp];
        const TestCerts& c = *certs_;
        // The paths /ray, /tj and /vm have to match those in share_link(). The "freedom" outbound
        // connects straight to the requested target, which lets tests reach servers on this
        // machine.
        json config = {
            {"log", {{"loglevel", "warning"}}},
            {"inbounds",
             json::array({
                 inbound(ports_[PeerKind::v2ray_vless_tcp], "vless", stream_settings(c, false, nullptr)),
                 inbound(ports_[PeerKind::v2ray_vless_tls], "vless", stream_settings(c, true, nullptr)),
                 inbound(ports_[PeerKind::v2ray_vless_ws], "vless", stream_settings(c, false, "/ray")),
                 inbound(ports_[PeerKind::v2ray_vless_ws_tls], "vless", stream_settings(c, true, "/ray")),
                 inbound(ports_[PeerKind::v2ray_trojan_tls], "trojan", stream_settings(c, true, nullptr)),
                 inbound(ports_[PeerKind::v2ray_trojan_ws_tls], "trojan", stream_settings(c, true, "/tj")),
                 inbound(ports_[PeerKind::v2ray_vmess_tcp], "vmess", stream_settings(c, false, nullptr)),
                 inbound(ports_[PeerKind::v2ray_vmess_tls], "vmess", stream_settings(c, true, nullptr)),
                 inbound(ports_[PeerKind::v2ray_vmess_ws], "vmess", stream_settings(c, false, "/vm")),
                 inbound(ports_[PeerKind::v2ray_vmess_ws_tls], "vmess", stream_settings(c, true, "/vm")),
             })},
            {"outbounds", json::array({{{"protocol", "freedom"}, {"settings", json::object()}}})},
        };
        auto path = dir_ / "v2ray.json";
        // A file that cannot be written ends the start at once, as new ports would not help.
        if (Status s = write_file(path, config.dump(2)); !s) return s;
        v2ray_ = ChildProcess::start({"v2ray", "-config", path.string()}, dir_ / "v2ray.log");
        bool up = true;
        // The server counts as up when each port accepts. After the first failure, && skips the
        // remaining waits, so a dead server does not cost the full limit once per port.
        for (PeerKind k : kinds) up = up && wait_for_listener(ports_[k], v2ray_, k_start_limit);
        if (up) return {};
        // Stopped before the next attempt, since some of its listeners may be up while another
        // failed.
        v2ray_.stop();
    }
    return Error::other("peers: v2ray did not start: " + v2ray_.log_tail());
}

Status PeerLab::start_trojan() {
    if (Status s = ensure_certs(); !s) return s;
    for (int attempt = 0; attempt < k_start_attempts; ++attempt) {
        std::uint16_t port = pick_free_port();
        ports_[PeerKind::trojan_tls] = port;
        // Presents the certificate signed by the test CA, unlike v2ray, which uses the self-signed
        // one.
        json config = {
            {"run_type", "server"},
            {"local_addr", "127.0.0.1"},
            {"local_port", port},
            // Wrong passwords are handed to this fallback, our HTTP peer, which answers 400.
            {"remote_addr", "127.0.0.1"},
            {"remote_port", http_port_},
            {"password", json::array({k_trojan_password})},
            {"log_level", 2},
            {"ssl",
             {{"cert", certs_->server_cert.string()},
              {"key", certs_->server_key.string()},
              {"key_password", ""},
              {"prefer_server_cipher", true},
              {"reuse_session", true},
              {"session_ticket", false},
              {"session_timeout", 600},
              {"plain_http_response", ""},
              {"curves", ""},
              {"dhparam", ""}}},
            {"tcp",
             {{"prefer_ipv4", true},
              {"no_delay", true},
              {"keep_alive", true},
              {"reuse_port", false},
              {"fast_open", false},
              {"fast_open_qlen", 20}}},
            {"mysql", {{"enabled", false}}},
        };
        auto path = dir_ / "trojan.json";
        if (Status s = write_file(path, config.dump(2)); !s) return s;
        // The log keeps its name over the attempts, and the final error quotes the end of it.
        trojan_ = ChildProcess::start({"trojan", "-c", path.string()}, dir_ / "trojan.log");
        if (wait_for_listener(port, trojan_, k_start_limit)) return {};
        trojan_.stop();
    }
    return Error::other("peers: trojan did not start: " + trojan_.log_tail());
}

Status PeerLab::start_ss(PeerKind kind) {
    const char* method = ss_method_of(kind);
    // A reference to the stored process, so the assignment in the loop replaces the one that
    // ensure() and log_tail() look at.
    ChildProcess& proc = process_for(kind);
    for (int attempt = 0; attempt < k_start_attempts; ++attempt) {
        std::uint16_t port = pick_free_port();
        ports_[kind] = port;
        // The settings fit on the command line, so there is no file to write and no certificate to
        // make.
        proc = ChildProcess::start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                    k_ss_password, "-m", method, "-t", "30"},
                                   dir_ / (std::string(peer_kind_name(kind)) + ".log"));
        if (wait_for_listener(port, proc, k_start_limit)) return {};
        proc.stop();
    }
    return Error::other(std::string("peers: ss-server did not start: ") + proc.log_tail());
}

// A certificate for localhost and 127.0.0.1 from the CA the program under test trusts.
Status PeerLab::ensure_build_ca_cert() {
    // Filled in at the very end, so a failed attempt is not mistaken for a finished certificate.
    if (build_ca_cert_) return {};
#if defined(QUILLON_TEST_CA_CERT) && defined(QUILLON_TEST_CA_KEY)
    // These names differ from those in make_test_certs(), which writes to the same directory.
    const auto cert = dir_ / "plugin.pem";
    const auto key = dir_ / "plugin.key";
    const auto ext = dir_ / "plugin.ext";
    const auto log = dir_ / "openssl-plugin.log";
    if (Status s = write_file(ext, "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                   "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        !s) {
        return s;
    }
    // A serial of its own: -CAcreateserial would write beside the CA, which tests share.
    const std::vector<std::vector<std::string>> steps{
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         key.string(), "-out", (dir_ / "plugin.csr").string(), "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", (dir_ / "plugin.csr").string(), "-CA", QUILLON_TEST_CA_CERT, "-CAkey",
         QUILLON_TEST_CA_KEY, "-set_serial", std::to_string(pick_free_port()) + "0" + std::to_string(::getpid()),
         "-out", cert.string(), "-days", "2", "-extfile", ext.string()},
    };
    // The first step makes the key and request, the second signs. The serial joins a free port, a
    // "0" and the process id: port 40123 and process 77 give 40123077, so test processes running
    // side by side are unlikely to repeat one.
    for (const auto& argv : steps) {
        if (run_tool(argv, log) != 0) return Error::other("peers: openssl " + argv[1] + " failed, see " + log.string());
    }
    build_ca_cert_.emplace(cert, key);
    return {};
#else
    return Error::unsupported("peers: this build trusts no test CA (configure with -DQUILLON_TEST_CA=ON)");
#endif
}

// The plugin's server mode as a Shadowsocks server starts it: the SIP003 variables, with
// the plugin's options in SS_PLUGIN_OPTIONS.
Status PeerLab::start_plugin(PeerKind kind) {
    if (!have_program("ss-server")) return Error::unsupported("ss-server is not installed");
    // The Shadowsocks server comes first because the plugin must be told its port. It is the same
    // server for the four plugin kinds, which is why their links carry its cipher and password.
    if (Status s = ensure(PeerKind::ss_chacha20_poly1305); !s) return s;
    const bool tls = needs_build_ca(kind);
    // Kinds without "mux0" in their name leave the option out and so run with the plugin's
    // default, which is multiplexing on.
    const bool mux = kind == PeerKind::ss_plugin_ws || kind == PeerKind::ss_plugin_ws_tls;
    // Options are separated by semicolons. With TLS and no multiplexing the result is
    // "server;path=/ss;host=localhost;tls;cert=...;key=...;mux=0". The path and host must match
    // the ones in share_link().
    std::string options = "server;path=/ss;host=localhost";
    if (tls) {
        if (Status s = ensure_build_ca_cert(); !s) return s;
        options += ";tls;cert=" + build_ca_cert_->first.string() + ";key=" + build_ca_cert_->second.string();
    }
    if (!mux) options += ";mux=0";
    ChildProcess& proc = process_for(kind);
    for (int attempt = 0; attempt < k_start_attempts; ++attempt) {
        const std::uint16_t port = pick_free_port();
        ports_[kind] = port;
        // On the server side of SIP003, the plugin listens on the REMOTE address and forwards to
        // the LOCAL one, where ss-server waits. Going through `env` sets the variables for this
        // child alone and leaves the test's own environment as it was.
        proc = ChildProcess::start({"env", "SS_REMOTE_HOST=127.0.0.1", "SS_REMOTE_PORT=" + std::to_string(port),
                                    "SS_LOCAL_HOST=127.0.0.1",
                                    "SS_LOCAL_PORT=" + std::to_string(ports_.at(PeerKind::ss_chacha20_poly1305)),
                                    "SS_PLUGIN_OPTIONS=" + options, "ss-v2ray-plugin"},
                                   dir_ / (std::string(peer_kind_name(kind)) + ".log"));
        if (wait_for_listener(port, proc, k_start_limit)) return {};
        proc.stop();
    }
    return Error::other(std::string("peers: ss-v2ray-plugin did not start: ") + proc.log_tail());
}

// `wrong` swaps just the credential. Address, transport and TLS settings stay the same, so a
// refusal can be put down to the credential.
std::string PeerLab::share_link(PeerKind kind, bool wrong) const {
    std::string server = "127.0.0.1:" + std::to_string(ports_.at(kind));
    std::string vless_user = std::string(wrong ? k_wrong_vless_id : k_vless_id) + "@" + server;
    std::string trojan_user = std::string(wrong ? k_wrong_password : k_trojan_password) + "@" + server;
    std::string name = std::string("#") + peer_kind_name(kind);
    // Decodes to the path /ray?ed=2048. The "ed" part asks the client for early data of up to 2048
    // bytes. Used by the vless links; the trojan WebSocket link below has a path without it.
    std::string ws = "&type=ws&path=%2Fray%3Fed%3D2048&host=localhost";
    // The name is localhost while the address is an IP, and insecure certificates are allowed
    // because v2ray's certificate is self-signed.
    std::string tls = "&security=tls&sni=localhost&allowInsecure=1";
    switch (kind) {
    case PeerKind::v2ray_vless_tcp: return "vless://" + vless_user + "?encryption=none&type=tcp" + name;
    case PeerKind::v2ray_vless_tls: return "vless://" + vless_user + "?encryption=none" + tls + name;
    case PeerKind::v2ray_vless_ws: return "vless://" + vless_user + "?encryption=none" + ws + name;
    case PeerKind::v2ray_vless_ws_tls: return "vless://" + vless_user + "?encryption=none" + tls + ws + name;
    // States no security, since trojan implies TLS.
    case PeerKind::v2ray_trojan_tls: return "trojan://" + trojan_user + "?sni=localhost&allowInsecure=1" + name;
    case PeerKind::v2ray_trojan_ws_tls:
        // Says the same things in other words, "peer" for "sni" and "true" for "1", so that the
        // link parser meets both spellings.
        return "trojan://" + trojan_user + "?security=tls&peer=localhost&allowInsecure=true&type=ws&path=%2Ftj" + name;
    case PeerKind::v2ray_vmess_tcp:
    case PeerKind::v2ray_vmess_tcp_chacha20:
    case PeerKind::v2ray_vmess_tcp_none:
    case PeerKind::v2ray_vmess_tls:
    case PeerKind::v2ray_vmess_ws:
    case PeerKind::v2ray_vmess_ws_tls: {
        // The common base64-JSON form, with numbers written as strings as most generators do.
        const bool on_tls = kind == PeerKind::v2ray_vmess_tls || kind == PeerKind::v2ray_vmess_ws_tls;
        const bool on_ws = kind == PeerKind::v2ray_vmess_ws || kind == PeerKind::v2ray_vmess_ws_tls;
        // The server accepts what the client picks, so the ciphers are spread over the transports:
        // ws gets chacha20, TLS over TCP gets aes-128-gcm, and plain tcp and ws with TLS get
        // "auto".
        const char* scy = kind == PeerKind::v2ray_vmess_tcp_chacha20 ? "chacha20-poly1305"
                          : kind == PeerKind::v2ray_vmess_tcp_none   ? "none"
                          : kind == PeerKind::v2ray_vmess_ws         ? "chacha20-poly1305"
                          : kind == PeerKind::v2ray_vmess_tls        ? "aes-128-gcm"
                                                                     : "auto";
        // Fields that do not apply to the transport are present but empty. The path needs no
        // percent-encoding inside JSON, and the display name goes in "ps" instead of after a "#".
        json j = {{"v", "2"},
                  {"ps", peer_kind_name(kind)},
                  {"add", "127.0.0.1"},
                  {"port", std::to_string(ports_.at(kind))},
                  {"id", wrong ? k_wrong_vmess_id : k_vmess_id},
                  {"aid", "0"},
                  {"net", on_ws ? "ws" : "tcp"},
                  {"type", "none"},
                  {"host", on_ws ? "localhost" : ""},
                  {"path", on_ws ? "/vm?ed=2048" : ""},
                  {"tls", on_tls ? "tls" : ""},
                  {"sni", on_tls ? "localhost" : ""},
                  {"scy", scy},
                  {"allowInsecure", true}};
        return "vmess://" + encode_base64(j.dump());
    }
    case PeerKind::trojan_tls:
        // No sni: the server name is the IP literal, so no SNI extension goes out.
        return "trojan://" + trojan_user + "?allowInsecure=1" + name;
    case PeerKind::ss_aes_128_gcm:
    case PeerKind::ss_aes_256_gcm:
    case PeerKind::ss_chacha20_poly1305: {
        std::string method = ss_method_of(kind);
        // Method and password are joined by a colon and encoded together; the address stays
        // readable outside.
        std::string user = encode_base64(method + ":" + (wrong ? k_wrong_password : k_ss_password));
        return "ss://" + user + "@" + server + name;
    }
    case PeerKind::ss_plugin_ws:
    case PeerKind::ss_plugin_ws_tls:
    case PeerKind::ss_plugin_ws_mux0:
    case PeerKind::ss_plugin_ws_tls_mux0: {
        // As SIP002 writes it: user info in base64url without padding, the options
        // percent-encoded.
        std::string user = encode_base64(std::string(ss_method_of(PeerKind::ss_chacha20_poly1305)) + ":" +
                                  (wrong ? k_wrong_password : k_ss_password));
        // Swaps in the URL alphabet, so "a+b/c" becomes "a-b_c". A slash left in the user info
        // would end the address part of the link early.
        for (char& c : user) c = c == '+' ? '-' : c == '/' ? '_' : c;
        // Decodes to "v2ray-plugin;path=/ss;host=localhost". The semicolons and equals signs are
        // encoded so that the whole text stays one query value.
        std::string options = "v2ray-plugin%3Bpath%3D%2Fss%3Bhost%3Dlocalhost";
        // The client gets the bare "tls" option, while certificate and key are named just on the
        // server's side.
        if (needs_build_ca(kind)) options += "%3Btls";
        if (kind == PeerKind::ss_plugin_ws_mux0 || kind == PeerKind::ss_plugin_ws_tls_mux0) options += "%3Bmux%3D0";
        return "ss://" + user + "@" + server + "/?plugin=" + options + name;
    }
    }
    // Reached just for a value outside the enumeration; the listed kinds have returned by now.
    return {};
}

}  // namespace quillon::peers
