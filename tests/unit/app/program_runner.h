#pragma once
// Runs the quillon binary as a child process for the shell tests: standard output and
// standard error each into a file of their own, the environment changed per run, bounded
// waits. The child dies with the test (PDEATHSIG) and is killed if still running at the end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.h"

extern char** environ;

namespace quillon::testing {

// Variables to set (a value) or to remove (nothing).
using EnvChanges = std::map<std::string, std::optional<std::string>>;

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Program {
public:
    Program(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& work_dir)
        : out_(work_dir / ("out-" + std::to_string(++counter()))), err_(out_.string() + ".err") {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v) vars[k] = *v;
            else vars.erase(k);
        }
        std::vector<std::string> env_text;
        for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args_copy = args;
        for (auto& a : args_copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string cwd = work_dir.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out_fd);
        ::close(err_fd);
    }
    ~Program() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return read_text_file(out_); }
    std::string err() const { return read_text_file(err_); }

    // Polls standard output until it holds `text`; false when the time is up or the child
    // ended first. A hang guard, not a timing check.
    bool wait_for_out(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (out().find(text) != std::string::npos) return true;
            if (ended()) return out().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // The exit status, or -1 when it was ended by a signal or killed after `limit`.
    int wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!ended()) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
                reaped_ = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    bool ended() {
        if (reaped_) return true;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    std::filesystem::path out_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// Whether something accepts TCP connections on ip:port.
inline bool accepts(const std::string& ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// GNOME's proxy settings as a user's session keeps them, here in GIO's keyfile backend under
// a folder of the test's, read and written with the gsettings tool.
class GnomeProxySettings {
public:
    explicit GnomeProxySettings(std::filesystem::path xdg_config_home)
        : home_(std::move(xdg_config_home)),
          prefix_("GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME='" + home_.string() + "' ") {}

    // What a program started by the test needs to find the same settings.
    EnvChanges env() const { return {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", home_.string()}}; }
    bool schema_installed() const {
        return gsettings("list-keys org.gnome.system.proxy").find("mode") != std::string::npos;
    }
    std::string gsettings(const std::string& args) const {
        return peers::command_output(prefix_ + "gsettings " + args + " 2>&1");
    }
    // A user's own proxy, with a bypass list.
    void set_users_own() const {
        for (const char* set : {"set org.gnome.system.proxy mode manual",
                                "set org.gnome.system.proxy.http host corp.example",
                                "set org.gnome.system.proxy.http port 3128",
                                "set org.gnome.system.proxy ignore-hosts \"['*.corp.example', 'localhost']\""}) {
            gsettings(set);
        }
    }
    // The mode, the bypass list, the three hosts and ports: what the program may change.
    std::string snapshot() const {
        std::string all = gsettings("get org.gnome.system.proxy mode") +
                          gsettings("get org.gnome.system.proxy ignore-hosts");
        for (const char* p : {"http", "https", "socks"}) {
            all += p + std::string(": ") + gsettings(std::string("get org.gnome.system.proxy.") + p + " host") +
                   gsettings(std::string("get org.gnome.system.proxy.") + p + " port");
        }
        return all;
    }
    bool point_at(int proxy_port) const {
        return gsettings("get org.gnome.system.proxy mode") == "'manual'\n" &&
               gsettings("get org.gnome.system.proxy.http host") == "'127.0.0.1'\n" &&
               gsettings("get org.gnome.system.proxy.socks port") == std::to_string(proxy_port) + "\n";
    }

private:
    std::filesystem::path home_;
    std::string prefix_;
};

// The page address and the proxy port from the headless banner.
struct Banner {
    std::string address;  // http://127.0.0.1:{port}/?k={token}
    std::string base;     // http://127.0.0.1:{port}
    std::string token;
    int proxy_port = 0;
    // Where nothing takes the desktop's proxy settings, the banner says how to use the proxy.
    bool proxy_hint = false;
};

inline std::string proxy_hint_text(int proxy_port) {
    return "No desktop proxy settings here: point programs at the local proxy yourself, for example\n"
           "  export ALL_PROXY=socks5h://127.0.0.1:" + std::to_string(proxy_port) + "\n";
}

// (No std::regex here: g++ 12 under the sanitizers warns inside it.)
inline bool all_of_set(std::string_view text, std::string_view set) {
    return !text.empty() && text.find_first_not_of(set) == std::string_view::npos;
}

inline std::optional<Banner> parse_banner(const std::string& out) {
    const std::string head = "Quillon is running. Open this address in a browser:\n  http://127.0.0.1:";
    const std::string proxy = "Local proxy (SOCKS5 and HTTP): 127.0.0.1:";
    const std::string tail = "Press Ctrl+C to quit.\n";
    if (!out.starts_with(head) || !out.ends_with(tail)) return std::nullopt;
    const std::size_t port_end = out.find("/?k=", head.size());
    const std::size_t line_end = out.find('\n', head.size());
    if (port_end == std::string::npos || line_end == std::string::npos || port_end > line_end) return std::nullopt;
    const std::string port = out.substr(head.size(), port_end - head.size());
    const std::string token = out.substr(port_end + 4, line_end - port_end - 4);
    if (!all_of_set(port, "0123456789") || token.size() != 32 || !all_of_set(token, "0123456789abcdef"))
        return std::nullopt;
    const std::string rest = out.substr(line_end + 1);
    if (!rest.starts_with(proxy)) return std::nullopt;
    const std::string proxy_port = rest.substr(proxy.size(), rest.find('\n') - proxy.size());
    if (!all_of_set(proxy_port, "0123456789")) return std::nullopt;
    const std::string after = rest.substr(rest.find('\n') + 1);
    const bool hint = after == proxy_hint_text(std::stoi(proxy_port)) + tail;
    if (after != tail && !hint) return std::nullopt;
    const std::string base = "http://127.0.0.1:" + port;
    return Banner{base + "/?k=" + token, base, token, std::stoi(proxy_port), hint};
}

// POSTs an API action with curl; the reply body, or "" when curl is missing or fails.
inline std::string api_call(const Banner& b, const std::string& action, const std::string& body = "{}") {
    const std::string cmd = "curl -s --max-time 10 -X POST -H 'Content-Type: application/json' --data '" + body +
                            "' '" + b.base + "/api/" + action + "?k=" + b.token + "' 2>/dev/null";
    return peers::command_output(cmd);
}

// The message part of every log line ("[   12ms] message").
inline std::vector<std::string> log_lines(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    std::istringstream in(read_text_file(log));
    for (std::string line; std::getline(in, line);) {
        const auto close = line.find("] ");
        lines.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return lines;
}

}  // namespace quillon::testing
