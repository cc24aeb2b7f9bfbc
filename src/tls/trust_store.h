#pragma once
// The certificates a TLS client trusts as roots, parsed once and then shared read-only by
// every connection that uses them.

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace quillon {

class TrustStore {
public:
    // Every certificate in a PEM text; fails if there is none.
    static Result<TrustStore> from_pem(std::string_view pem);

    X509_STORE* native() const { return store_.get(); }
    std::size_t size() const { return size_; }

private:
    friend const TrustStore& default_trust_store();
    TrustStore(std::shared_ptr<X509_STORE> store, std::size_t size) : store_(std::move(store)), size_(size) {}

    std::shared_ptr<X509_STORE> store_;
    std::size_t size_ = 0;
};

// The root store compiled into the program, parsed on first use.
const TrustStore& default_trust_store();

}  // namespace quillon
