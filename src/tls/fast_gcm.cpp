#include "tls/fast_gcm.h"

#if QUILLON_HAVE_IPSEC_MB

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/ipsec_mb.h"

namespace quillon {
namespace {

constexpr char k_provider_name[] = "quillon-gcm";
constexpr char k_properties[] = "?provider=quillon-gcm";
constexpr std::size_t k_iv_len = 12;
constexpr std::size_t k_tag_len = 16;
constexpr std::size_t k_max_aad = 32;  // a TLS 1.3 record authenticates its 5-byte header

// OpenSSL's own AES-GCM, which the contexts below hand everything to that they do not do
// themselves.
const EVP_CIPHER* openssl_gcm(std::size_t key_len) {
    static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", "provider=default");
    static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", "provider=default");
    return key_len == 16 ? aes128 : key_len == 32 ? aes256 : nullptr;
}

// One direction's cipher, driven the way libssl drives it for a TLS 1.3 record: an IV, the
// tag to expect (when opening), the record header as additional data, the record, the final
// step, the tag (when sealing). TLS 1.2 records carry a nonce that the cipher itself
// manages, through parameters of OpenSSL's own; the first parameter this context does not
// know hands it over for good to a context of OpenSSL's AES-GCM, made then with the same
// key and direction (not before: an idle connection keeps only what it uses).
struct GcmState {
    alignas(64) gcm_key_data key;  // the library's vector code wants it aligned
    gcm_context_data gcm;
    const AesGcmCalls* calls = nullptr;  // for key_len
    std::size_t key_len = 0;
    bool encrypt = true;
    bool have_key = false;
    bool handed_over = false;
    bool have_iv = false;     // cleared when a record is finished: a nonce serves one record
    bool started = false;     // the record's first bytes have gone through
    bool tag_ready = false;   // a sealed record's tag can be read
    bool tag_given = false;   // the tag an opened record must have
    std::size_t aad_len = 0;
    unsigned char raw_key[32];
    unsigned char iv[k_iv_len];
    unsigned char aad[k_max_aad];
    unsigned char tag[k_tag_len];
};

struct GcmCtx {
    GcmState s;
    EVP_CIPHER_CTX* inner = nullptr;

    ~GcmCtx() {
        EVP_CIPHER_CTX_free(inner);
        OPENSSL_cleanse(&s, sizeof s);
    }
};

GcmCtx* ctx_of(void* vctx) { return static_cast<GcmCtx*>(vctx); }

template <std::size_t KeyLen>
void* gcm_newctx(void* /*provctx*/) {
    auto* c = new (std::nothrow) GcmCtx;
    if (c == nullptr) return nullptr;
    c->s.key_len = KeyLen;
    c->s.calls = aes_gcm_calls(KeyLen);
    return c;
}

// OpenSSL's context, made on first need in the state this one is in.
EVP_CIPHER_CTX* inner_of(GcmCtx* c) {
    if (c->inner != nullptr) return c->inner;
    const GcmState& s = c->s;
    EVP_CIPHER_CTX* inner = EVP_CIPHER_CTX_new();
    if (inner == nullptr ||
        EVP_CipherInit_ex2(inner, openssl_gcm(s.key_len), s.have_key ? s.raw_key : nullptr,
                           s.have_iv ? s.iv : nullptr, s.encrypt ? 1 : 0, nullptr) != 1) {
        EVP_CIPHER_CTX_free(inner);
        return nullptr;
    }
    c->inner = inner;
    return inner;
}

void gcm_freectx(void* vctx) { delete ctx_of(vctx); }

void* gcm_dupctx(void* vctx) {
    const GcmCtx* from = ctx_of(vctx);
    auto* c = new (std::nothrow) GcmCtx;
    if (c == nullptr) return nullptr;
    c->s = from->s;
    if (from->inner == nullptr) return c;
    c->inner = EVP_CIPHER_CTX_new();
    if (c->inner == nullptr || EVP_CIPHER_CTX_copy(c->inner, from->inner) != 1) {
        delete c;
        return nullptr;
    }
    return c;
}

void start_record(GcmState& s) {
    if (s.started) return;
    s.calls->init(&s.key, &s.gcm, s.iv, s.aad, s.aad_len);
    s.started = true;
}

int gcm_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
    GcmCtx* c = ctx_of(vctx);
    if (params == nullptr) return 1;
    if (!c->s.handed_over) {
        bool all_known = true;
        for (const OSSL_PARAM* p = params; p->key != nullptr; ++p) {
            if (std::strcmp(p->key, OSSL_CIPHER_PARAM_AEAD_TAG) == 0) {
                // Only full tags: TLS never shortens them.
                if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data_size != k_tag_len) return 0;
                if (p->data != nullptr) {
                    if (c->s.encrypt) return 0;
                    std::memcpy(c->s.tag, p->data, k_tag_len);
                    c->s.tag_given = true;
                }
            } else if (std::strcmp(p->key, OSSL_CIPHER_PARAM_AEAD_IVLEN) == 0) {
                std::size_t n = 0;
                if (!OSSL_PARAM_get_size_t(p, &n) || n != k_iv_len) return 0;
            } else {
                all_known = false;
            }
        }
        if (all_known) return 1;
        if (inner_of(c) == nullptr) return 0;
        c->s.handed_over = true;
    }
    return EVP_CIPHER_CTX_set_params(c->inner, params);
}

int gcm_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
    GcmCtx* c = ctx_of(vctx);
    if (c->s.handed_over) return EVP_CIPHER_CTX_get_params(c->inner, params);
    for (OSSL_PARAM* p = params; p->key != nullptr; ++p) {
        bool ok = true;
        if (std::strcmp(p->key, OSSL_CIPHER_PARAM_IVLEN) == 0) {
            ok = OSSL_PARAM_set_size_t(p, k_iv_len);
        } else if (std::strcmp(p->key, OSSL_CIPHER_PARAM_KEYLEN) == 0) {
            ok = OSSL_PARAM_set_size_t(p, c->s.key_len);
        } else if (std::strcmp(p->key, OSSL_CIPHER_PARAM_AEAD_TAGLEN) == 0) {
            ok = OSSL_PARAM_set_size_t(p, k_tag_len);
        } else if (std::strcmp(p->key, OSSL_CIPHER_PARAM_AEAD_TAG) == 0) {
            ok = c->s.encrypt && c->s.tag_ready && p->data_type == OSSL_PARAM_OCTET_STRING &&
                 p->data != nullptr && p->data_size > 0 && p->data_size <= k_tag_len;
            if (ok) {
                std::memcpy(p->data, c->s.tag, p->data_size);
                p->return_size = p->data_size;
            }
        } else {
            OSSL_PARAM one[] = {*p, OSSL_PARAM_END};
            EVP_CIPHER_CTX* inner = inner_of(c);
            ok = inner != nullptr && EVP_CIPHER_CTX_get_params(inner, one) == 1;
            p->return_size = one[0].return_size;
        }
        if (!ok) return 0;
    }
    return 1;
}

int gcm_init(void* vctx, const unsigned char* key, std::size_t keylen, const unsigned char* iv,
             std::size_t ivlen, const OSSL_PARAM params[], int encrypt) {
    GcmCtx* c = ctx_of(vctx);
    GcmState& s = c->s;
    s.encrypt = encrypt != 0;
    // OpenSSL's context, once there is one, follows every change but the per-record IVs,
    // which only a handed-over context needs.
    if (c->inner != nullptr && (key != nullptr || params != nullptr || s.handed_over) &&
        EVP_CipherInit_ex2(c->inner, nullptr, key, iv, encrypt, nullptr) != 1) {
        return 0;
    }
    if (!s.handed_over) {
        if (key != nullptr) {
            if (keylen != s.key_len) return 0;
            std::memcpy(s.raw_key, key, keylen);
            s.calls->pre(key, &s.key);
            s.have_key = true;
        }
        if (iv != nullptr) {
            if (ivlen != k_iv_len) return 0;
            std::memcpy(s.iv, iv, k_iv_len);
            s.have_iv = true;
        }
        s.started = s.tag_ready = s.tag_given = false;
        s.aad_len = 0;
    }
    return gcm_set_ctx_params(vctx, params);
}

int gcm_einit(void* vctx, const unsigned char* key, std::size_t keylen, const unsigned char* iv,
              std::size_t ivlen, const OSSL_PARAM params[]) {
    return gcm_init(vctx, key, keylen, iv, ivlen, params, 1);
}

int gcm_dinit(void* vctx, const unsigned char* key, std::size_t keylen, const unsigned char* iv,
              std::size_t ivlen, const OSSL_PARAM params[]) {
    return gcm_init(vctx, key, keylen, iv, ivlen, params, 0);
}

// With `out` null, `in` is additional data, which comes before the record.
int gcm_update(void* vctx, unsigned char* out, std::size_t* outl, std::size_t outsize,
               const unsigned char* in, std::size_t inl) {
    GcmCtx* c = ctx_of(vctx);
    GcmState& s = c->s;
    if (s.handed_over) {
        int n = 0;
        if (inl > INT_MAX || EVP_CipherUpdate(c->inner, out, &n, in, static_cast<int>(inl)) != 1)
            return 0;
        *outl = static_cast<std::size_t>(n);
        return 1;
    }
    if (!s.have_key || !s.have_iv) return 0;
    if (out == nullptr) {
        if (s.started || inl > k_max_aad - s.aad_len) return 0;
        if (inl > 0) std::memcpy(s.aad + s.aad_len, in, inl);
        s.aad_len += inl;
        *outl = inl;
        return 1;
    }
    if (outsize < inl) return 0;
    start_record(s);
    if (inl > 0) {
        const auto update = s.encrypt ? s.calls->enc_update : s.calls->dec_update;
        update(&s.key, &s.gcm, out, in, inl);
    }
    *outl = inl;
    return 1;
}

// Seals (the tag can be read then) or checks the opened record's tag.
int gcm_final(void* vctx, unsigned char* out, std::size_t* outl, std::size_t /*outsize*/) {
    GcmCtx* c = ctx_of(vctx);
    GcmState& s = c->s;
    if (s.handed_over) {
        int n = 0;
        if (EVP_CipherFinal_ex(c->inner, out, &n) != 1) return 0;
        *outl = static_cast<std::size_t>(n);
        return 1;
    }
    if (!s.have_key || !s.have_iv) return 0;
    start_record(s);
    *outl = 0;
    s.have_iv = s.started = false;
    s.aad_len = 0;
    if (s.encrypt) {
        s.calls->enc_finalize(&s.key, &s.gcm, s.tag, k_tag_len);
        s.tag_ready = true;
        return 1;
    }
    unsigned char computed[k_tag_len];
    s.calls->dec_finalize(&s.key, &s.gcm, computed, k_tag_len);
    const bool authentic = s.tag_given && CRYPTO_memcmp(computed, s.tag, k_tag_len) == 0;
    s.tag_given = false;
    return authentic ? 1 : 0;
}

// What the algorithm is, as OpenSSL's own AES-GCM describes itself.
template <std::size_t KeyLen>
int gcm_get_params(OSSL_PARAM params[]) {
    OSSL_PARAM* p = nullptr;
    const auto set_int = [&](const char* key, int v) {
        p = OSSL_PARAM_locate(params, key);
        return p == nullptr || OSSL_PARAM_set_int(p, v);
    };
    const auto set_size = [&](const char* key, std::size_t v) {
        p = OSSL_PARAM_locate(params, key);
        return p == nullptr || OSSL_PARAM_set_size_t(p, v);
    };
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE);
    if (p != nullptr && !OSSL_PARAM_set_uint(p, EVP_CIPH_GCM_MODE)) return 0;
    return set_int(OSSL_CIPHER_PARAM_AEAD, 1) && set_int(OSSL_CIPHER_PARAM_CUSTOM_IV, 1) &&
           set_int(OSSL_CIPHER_PARAM_CTS, 0) && set_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, 0) &&
           set_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, 0) &&
           set_size(OSSL_CIPHER_PARAM_KEYLEN, KeyLen) &&
           set_size(OSSL_CIPHER_PARAM_BLOCK_SIZE, 1) &&
           set_size(OSSL_CIPHER_PARAM_IVLEN, k_iv_len);
}

const OSSL_PARAM* gcm_gettable_params(void* /*provctx*/) {
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
        OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
        OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
        OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),
        OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
        OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr),
        OSSL_PARAM_END,
    };
    return params;
}

// The same lists as OpenSSL's AES-GCM. (Not taken from it: these are asked for while
// OpenSSL builds its table of ciphers, which fetching it would need.)
const OSSL_PARAM* gcm_gettable_ctx_params(void* /*cctx*/, void* /*provctx*/) {
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TAGLEN, nullptr),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_IV, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_UPDATED_IV, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD, nullptr),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_GET_IV_GEN, nullptr, 0),
        OSSL_PARAM_END,
    };
    return params;
}

const OSSL_PARAM* gcm_settable_ctx_params(void* /*cctx*/, void* /*provctx*/) {
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, nullptr),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, nullptr, 0),
        OSSL_PARAM_END,
    };
    return params;
}

using Fn = void (*)();

template <std::size_t KeyLen>
const OSSL_DISPATCH k_gcm_functions[] = {
    {OSSL_FUNC_CIPHER_NEWCTX, reinterpret_cast<Fn>(gcm_newctx<KeyLen>)},
    {OSSL_FUNC_CIPHER_FREECTX, reinterpret_cast<Fn>(gcm_freectx)},
    {OSSL_FUNC_CIPHER_DUPCTX, reinterpret_cast<Fn>(gcm_dupctx)},
    {OSSL_FUNC_CIPHER_ENCRYPT_INIT, reinterpret_cast<Fn>(gcm_einit)},
    {OSSL_FUNC_CIPHER_DECRYPT_INIT, reinterpret_cast<Fn>(gcm_dinit)},
    {OSSL_FUNC_CIPHER_UPDATE, reinterpret_cast<Fn>(gcm_update)},
    {OSSL_FUNC_CIPHER_FINAL, reinterpret_cast<Fn>(gcm_final)},
    {OSSL_FUNC_CIPHER_GET_PARAMS, reinterpret_cast<Fn>(gcm_get_params<KeyLen>)},
    {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, reinterpret_cast<Fn>(gcm_gettable_params)},
    {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, reinterpret_cast<Fn>(gcm_get_ctx_params)},
    {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, reinterpret_cast<Fn>(gcm_set_ctx_params)},
    {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, reinterpret_cast<Fn>(gcm_gettable_ctx_params)},
    {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, reinterpret_cast<Fn>(gcm_settable_ctx_params)},
    {0, nullptr},
};

// The names are OpenSSL's own for these ciphers, so that a fetch by any of them may find us.
const OSSL_ALGORITHM k_ciphers[] = {
    {"AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6", "provider=quillon-gcm",
     k_gcm_functions<16>, "AES-128-GCM (Intel multi-buffer library)"},
    {"AES-256-GCM:id-aes256-GCM:2.16.840.1.101.3.4.1.46", "provider=quillon-gcm",
     k_gcm_functions<32>, "AES-256-GCM (Intel multi-buffer library)"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* provider_query(void* /*provctx*/, int operation_id, int* no_cache) {
    *no_cache = 0;
    return operation_id == OSSL_OP_CIPHER ? k_ciphers : nullptr;
}

const OSSL_DISPATCH k_provider_functions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(provider_query)},
    {0, nullptr},
};

int provider_init(const OSSL_CORE_HANDLE* /*handle*/, const OSSL_DISPATCH* /*in*/,
                  const OSSL_DISPATCH** out, void** provctx) {
    static int context;  // the provider keeps no state; OpenSSL only wants a handle
    *out = k_provider_functions;
    *provctx = &context;
    return 1;
}

}  // namespace

const char* fast_gcm_properties() {
    static const char* const properties = []() -> const char* {
        if (aes_gcm_calls(16) == nullptr) return nullptr;
        if (OSSL_PROVIDER_add_builtin(nullptr, k_provider_name, provider_init) != 1) return nullptr;
        // A provider loaded by hand stops OpenSSL from loading its default one on first use,
        // so that one is loaded here too.
        if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) return nullptr;
        if (OSSL_PROVIDER_load(nullptr, k_provider_name) == nullptr) return nullptr;
        if (openssl_gcm(16) == nullptr || openssl_gcm(32) == nullptr) return nullptr;
        return k_properties;
    }();
    return properties;
}

}  // namespace quillon

#else

namespace quillon {

const char* fast_gcm_properties() { return nullptr; }

}  // namespace quillon

#endif
