/*
 * Implements the portable services on raw POSIX descriptors. Whole-file reads and writes share
 * read_fd and write_fully, so interrupted calls and short transfers are dealt with in one place. A
 * shared file is opened, checked and locked before a callback gets it as a PosixLockedFile, and it
 * is closed once the callback returns. Replacing a file takes no lock and relies on rename
 * instead.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/platform.h"
#include "core/utf8.h"

namespace quillon::platform {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// One write may take fewer bytes than offered, so the loop drops what was taken and offers the
// rest: if 4 of 10 bytes go out, the next call gets 6. Empty input succeeds without a system call.
bool write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads from the current offset until read returns 0, the end of the file. An error discards what
// was gathered, so callers never get a partial text.
Result<std::string> read_fd(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::other(errno_text(errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Borrows the descriptor: with_locked_file opens, locks and closes it, so the object must not be
// used after the callback returns.
class PosixLockedFile final : public LockedFile {
public:
    explicit PosixLockedFile(int fd) : fd_(fd) {}

    std::optional<std::uint64_t> size() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }

    Result<std::string> read_all() override {
        // Reading starts at the offset, which earlier reads and writes move, hence the rewind.
        // Later appends are unaffected, because append mode ignores the offset.
        if (::lseek(fd_, 0, SEEK_SET) < 0) return Error::other(errno_text(errno));
        return read_fd(fd_);
    }

    bool replace_all(std::string_view bytes) override {
        // The descriptor is in append mode, so after truncation the write lands at 0.
        return ::ftruncate(fd_, 0) == 0 && write_fully(fd_, bytes);
    }

    bool append(std::string_view bytes) override { return write_fully(fd_, bytes); }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty comes back as an empty string, which is why
    // fallback_data_dir also tests empty().
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::filesystem::path fallback_data_dir() {
    if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
        return std::filesystem::path(*xdg) / "Quillon";
    }
    if (auto home = env_var("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".config" / "Quillon";
    }
    // With neither variable usable, the folder is relative to the working directory.
    return "quillon-data";
}

void create_private_dir(const std::filesystem::path& path) { ::mkdir(path.c_str(), 0700); }

bool with_locked_file(const std::filesystem::path& path,
                      const std::function<void(LockedFile&)>& body) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A FIFO or a device in the file's place would stall or swallow the writes.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // A file that an older version left readable by others becomes the user's alone.
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    int rc;
    // A signal can interrupt the wait for the lock, which is then retried. The lock belongs to
    // this particular open, so two threads of one process exclude each other as well.
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return false;
    }
    PosixLockedFile file(fd);
    body(file);
    ::close(fd);  // also releases the lock
    return true;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::other(errno_text(errno));
    auto result = read_fd(fd);
    ::close(fd);
    return result;
}

bool replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    // mkostemp: a fresh name, O_EXCL (which also refuses a symbolic link) and mode 0600.
    std::string tmp = path.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The flush must come before the rename, or a crash could leave the final name on incomplete
    // data.
    const bool written = write_fully(fd, bytes) && ::fsync(fd) == 0;
    // Closed even when writing failed, so the descriptor is not leaked.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

void set_current_thread_name(const char* name) {
    // Linux refuses names of 16 bytes or more instead of cutting them.
    char buf[16] = {};
    // Copies at most 15 bytes; the zeroed sixteenth remains as the terminator.
    std::memcpy(buf, name, ::strnlen(name, sizeof buf - 1));
    ::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace quillon::platform
