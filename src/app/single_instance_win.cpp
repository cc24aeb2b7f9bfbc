#include <windows.h>

#include "app/single_instance.h"

namespace quillon {

InstanceClaim claim_single_instance() {
    // Never closed: the system lets go of the mutex when the process ends, however it ends.
    const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, L"Global\\Quillon.SingleInstance");
    if (mutex == nullptr) return InstanceClaim::unavailable;
    return ::GetLastError() == ERROR_ALREADY_EXISTS ? InstanceClaim::already_running : InstanceClaim::claimed;
}

}  // namespace quillon
