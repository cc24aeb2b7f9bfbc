#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "app/single_instance.h"
#include "core/data_dir.h"

namespace quillon {

InstanceClaim claim_single_instance() {
    const auto path = app_data_dir() / "instance.lock";
    // The descriptor stays open, and the lock held, for the rest of the process. Like the
    // other files of the data folder it is the user's alone and never opened through a link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return InstanceClaim::unavailable;
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return InstanceClaim::claimed;
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? InstanceClaim::already_running : InstanceClaim::unavailable;
}

}  // namespace quillon
