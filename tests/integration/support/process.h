#pragma once
// Child processes for tests and benchmarks: real peers (v2ray, trojan, ss-server, our own
// HTTP peer) and one-shot tools (openssl). POSIX only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillon::peers {

// A fresh directory under the system temp folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A running child in its own process group; the destructor kills the whole group and
// reaps the child. The child also dies with the thread that started it (PDEATHSIG), so
// a crashed test leaves no peer behind.
class ChildProcess {
public:
    ChildProcess() = default;
    // Output (stdout and stderr) goes to `log_file`.
    static ChildProcess start(const std::vector<std::string>& argv, const std::filesystem::path& log_file);

    ~ChildProcess() { stop(); }
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();
    // Waits for the child to end by itself; its exit status, or -1 when it was killed.
    int wait();
    void stop();
    pid_t pid() const { return pid_; }
    std::string log_tail(std::size_t max_bytes = 2000) const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::filesystem::path log_;
};

// Runs a tool to completion; its exit status (or -1 when it could not be started).
int run_tool(const std::vector<std::string>& argv, const std::filesystem::path& log_file);

// Runs a shell command to completion; what it wrote to standard output (empty when it
// could not be started).
std::string command_output(const std::string& shell_command);

// The path of executable `name` as PATH finds it (a name with "/" is taken as it is);
// empty when there is none.
std::string find_program(const std::string& name);
bool have_program(const std::string& name);

// Every process below `root` (children, theirs and so on), each with its short name. WebKit
// starts its helpers through a sandbox launcher, so they are grandchildren or further down.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root);

// Ports that were free a moment ago on 127.0.0.1 (bind to 0, read, close), all different.
// Another process may take one before the peer binds it: peer launchers retry.
std::vector<std::uint16_t> pick_free_ports(std::size_t count);
std::uint16_t pick_free_port();

// Waits until the child listens on TCP `port`; false when the child exits, the time is up
// or another process listens there too.
bool wait_for_listener(std::uint16_t port, ChildProcess& child, std::chrono::milliseconds limit);
// The same for several children that share `port` (SO_REUSEPORT): each listens there, and
// nobody else does.
bool wait_for_listeners(std::uint16_t port, std::span<ChildProcess* const> children, std::chrono::milliseconds limit);

// Starts a local server whose listening port is appended to the last of `argv`, on a port
// picked with pick_free_port, and waits until it listens; tries three ports. `port` is the
// last one tried; the child is not running when every attempt failed.
ChildProcess start_listening_child(const std::vector<std::string>& argv, const std::filesystem::path& log_file,
                                   std::uint16_t& port);

}  // namespace quillon::peers
