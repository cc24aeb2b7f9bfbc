#pragma once
// TLS client connections over any Stream (a TCP connection or a tunnel).

#include <string>

#include "stream/stream.h"
#include "tls/server_name.h"
#include "tls/trust_store.h"

namespace quillon {

// Runs the handshake over `inner` and gives the encrypted stream, or the TLS library's error
// ("tls handshake eof" if the peer closes first). TLS 1.2 and 1.3, AEAD suites only and in
// TLS 1.2 only with ECDHE, groups X25519, P-256 and P-384, no ALPN, no client certificate, no session reuse. The certificate is verified
// against `trust` and `server_name` unless `allow_insecure`, which accepts any certificate.
// A server name that is neither an IP literal nor a DNS name fails before any byte is sent.
// There is no time limit here; callers put one around the whole dial.
//
// The resulting stream allows one read and one write in progress at the same time, from any
// threads.
Task<Result<StreamPtr>> tls_connect(StreamPtr inner, std::string server_name, bool allow_insecure,
                                    TrustStore trust);

// Whether the peer of a stream made by tls_connect has ended its side with close_notify. The
// stream's reads end at the close of the connection beneath too, which anyone on the path can
// bring about; a reader that takes the end of the stream for the end of the data asks this.
// False for any other stream.
bool tls_close_notify_received(Stream& stream);

}  // namespace quillon
