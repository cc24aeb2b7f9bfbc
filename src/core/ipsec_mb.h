#pragma once
// Intel's multi-buffer crypto library, for builds that have it (QUILLON_HAVE_IPSEC_MB).

#include <intel-ipsec-mb.h>

namespace quillon {

// The library's function table, picked for this processor once per process (null only when
// it cannot be allocated). Its direct AES-GCM calls keep no state in it, so every thread
// shares it.
inline IMB_MGR* ipsec_mb() {
    static IMB_MGR* const mgr = [] {
        IMB_MGR* m = alloc_mb_mgr(0);
        if (m != nullptr) init_mb_mgr_auto(m, nullptr);
        return m;
    }();
    return mgr;
}

}  // namespace quillon
