// quillon_peer_lab FALLBACK_PORT KIND...: the integration tests' real servers for scripts that
// cannot link them (the Windows end-to-end run drives quillon.exe under wine against them).
// Starts the servers of the named kinds (peer_kind_name) on 127.0.0.1, with trojan's fallback
// on 127.0.0.1:FALLBACK_PORT, and writes "KIND LINK" for each to standard output, LINK being
// the share link a user would paste. Then serves until SIGTERM, SIGINT or SIGHUP and stops
// the servers; they die with this program even when it is killed outright.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "support/peers.h"

namespace {

std::optional<quillon::peers::PeerKind> kind_named(std::string_view name) {
    for (quillon::peers::PeerKind kind : quillon::peers::all_peer_kinds()) {
        if (name == quillon::peers::peer_kind_name(kind)) return kind;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned port = 0;
    std::vector<quillon::peers::PeerKind> kinds;
    bool usable = argc >= 3 && std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), port).ec == std::errc() &&
                  port > 0 && port <= 65535;
    for (int i = 2; usable && i < argc; ++i) {
        std::optional<quillon::peers::PeerKind> kind = kind_named(argv[i]);
        if (!kind) std::fprintf(stderr, "peer lab: no kind %s\n", argv[i]);
        usable = kind.has_value();
        if (kind) kinds.push_back(*kind);
    }
    if (!usable) {
        std::fprintf(stderr, "usage: %s FALLBACK_PORT KIND...\n", argv[0]);
        return 2;
    }
    quillon::peers::PeerLab lab(static_cast<std::uint16_t>(port));
    for (quillon::peers::PeerKind kind : kinds) {
        if (quillon::Status s = lab.ensure(kind); !s) {
            std::fprintf(stderr, "peer lab: %s: %s\n", quillon::peers::peer_kind_name(kind), s.error().text.c_str());
            return 1;
        }
    }
    // Blocked only now, so the servers start with the usual signal mask; a stop that comes
    // earlier ends this program at once, and the servers with it.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, s);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    for (quillon::peers::PeerKind kind : kinds) {
        std::printf("%s %s\n", quillon::peers::peer_kind_name(kind), lab.share_link(kind).c_str());
    }
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
