#pragma once
// TLS records sealed and opened with the AES-GCM of Intel's multi-buffer library, which
// libssl reaches through an OpenSSL provider of ours ("quillon-gcm") loaded beside
// OpenSSL's default one.

namespace quillon {

// The property query under which a TLS context prefers that AES-GCM (everything else still
// comes from OpenSSL), loading the provider on first use; null where the build has no such
// AES-GCM or the provider cannot be loaded, and OpenSSL's own serves.
const char* fast_gcm_properties();

}  // namespace quillon
