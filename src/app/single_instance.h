#pragma once
// One running instance per user. Windows: a named mutex; Linux: an exclusive flock on a
// file in the data folder. Either is held until the process ends, and the operating system
// lets go of it however the process ends, crashes included.

namespace quillon {

enum class InstanceClaim {
    claimed,          // this is the only instance
    already_running,  // another instance holds the claim
    unavailable,      // the check could not be made; the start goes on without it
};

InstanceClaim claim_single_instance();

}  // namespace quillon
