#include "tls/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>


namespace quillon {

namespace embedded {
std::string_view trust_anchors();
}

Result<TrustStore> TrustStore::from_pem(std::string_view pem) {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!store || !bio) return Error::other("tls: out of memory");
    std::size_t count = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store.get(), cert) == 1) ++count;
        X509_free(cert);
    }
    // The loop ends on a "no start line" error; it must not linger in this thread's queue.
    ERR_clear_error();
    if (count == 0) return Error::invalid_data("tls: no certificates in trust store");
    return TrustStore(std::move(store), count);
}

const TrustStore& default_trust_store() {
    static const TrustStore store = []() -> TrustStore {
        auto parsed = TrustStore::from_pem(embedded::trust_anchors());
        if (parsed) return std::move(parsed.value());
        // A build without anchors: every verified connection fails, the safe outcome.
        return TrustStore(std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free), 0);
    }();
    return store;
}

}  // namespace quillon
