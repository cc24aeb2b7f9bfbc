#pragma once
// AES-GCM from Intel's multi-buffer crypto library, for builds that have it
// (QUILLON_HAVE_IPSEC_MB).

#include <intel-ipsec-mb.h>

#include <cstddef>

#include "core/platform.h"

namespace quillon {

// The library's AES-GCM calls for one key length. Each takes its key schedule and its
// per-message context and keeps no other state, so every thread may use them at once.
struct AesGcmCalls {
    aes_gcm_pre_t pre;  // the key schedule (a gcm_key_data) from the key
    aes_gcm_enc_dec_t enc;
    aes_gcm_enc_dec_t dec;
    aes_gcm_init_t init;
    aes_gcm_enc_dec_update_t enc_update;
    aes_gcm_enc_dec_update_t dec_update;
    aes_gcm_enc_dec_finalize_t enc_finalize;
    aes_gcm_enc_dec_finalize_t dec_finalize;

    bool complete() const {
        return pre && enc && dec && init && enc_update && dec_update && enc_finalize && dec_finalize;
    }
};

// Set in the environment (to anything), this shows the library a processor without AES-NI
// and PCLMULQDQ, for which it has no AES-GCM code: the tests run once that way, to see that
// everything then takes OpenSSL's AES-GCM, as on such a processor.
inline constexpr char k_test_no_aesni_env[] = "QUILLON_TEST_NO_AESNI";

// The calls for a 16- or 32-byte key, picked for this processor once per process; null for
// other lengths, and wherever the library has no code for this processor (it then leaves
// its calls null, which callers take as the sign to use OpenSSL's AES-GCM).
inline const AesGcmCalls* aes_gcm_calls(std::size_t key_len) {
    struct Tables {
        bool ready = false;
        AesGcmCalls aes128;
        AesGcmCalls aes256;
    };
    static const Tables tables = [] {
        Tables t{};
        IMB_MGR* m = alloc_mb_mgr(0);
        if (m == nullptr) return t;
        if (const auto hide = platform::env_var(k_test_no_aesni_env); hide && !hide->empty())
            m->features &= ~(IMB_FEATURE_AESNI | IMB_FEATURE_PCLMULQDQ);
        IMB_ARCH arch = IMB_ARCH_NONE;
        init_mb_mgr_auto(m, &arch);
        // Only the library's code for processors with AES-NI is taken; where it would emulate
        // AES instead (builds made with that option), OpenSSL's AES-GCM serves, as it does on
        // every other processor without AES-NI.
        const bool usable = imb_get_errno(m) == 0 && (arch == IMB_ARCH_SSE || arch == IMB_ARCH_AVX ||
                                                      arch == IMB_ARCH_AVX2 || arch == IMB_ARCH_AVX512);
        t.aes128 = {m->gcm128_pre,        m->gcm128_enc,          m->gcm128_dec,
                    m->gcm128_init,       m->gcm128_enc_update,   m->gcm128_dec_update,
                    m->gcm128_enc_finalize, m->gcm128_dec_finalize};
        t.aes256 = {m->gcm256_pre,        m->gcm256_enc,          m->gcm256_dec,
                    m->gcm256_init,       m->gcm256_enc_update,   m->gcm256_dec_update,
                    m->gcm256_enc_finalize, m->gcm256_dec_finalize};
        // The table of every algorithm is large and these calls never read it.
        free_mb_mgr(m);
        t.ready = usable && t.aes128.complete() && t.aes256.complete();
        return t;
    }();
    if (!tables.ready) return nullptr;
    if (key_len == 16) return &tables.aes128;
    if (key_len == 32) return &tables.aes256;
    return nullptr;
}

}  // namespace quillon
