// The transports of a push over ssh and git://, and the choice of transport. Each one gives up
// when nothing arrives for the idle limit, so a stalled server or an ssh waiting for a prompt
// cannot hold a run forever.
#include "git/push_transport.hpp"

#include <fmt/core.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/child_duplex.hpp"
#include "base/fd.hpp"
#include "base/signals.hpp"
#include "error.hpp"
#include "git/gx.hpp"
#include "git/gx_config.hpp"
#include "git/push_http.hpp"
#include "git/ssh.hpp"
#include "git/transport.hpp"
#include "git/url.hpp"
#include "text.hpp"

namespace tolvo::git::push {

namespace {

using std::chrono::milliseconds;
using transport::idle_limit;

// ---- ssh ------------------------------------------------------------------------------

class SshConnection final : public Connection {
public:
    // The child takes the idle limit and the stop token once, here, which is why the plain reads
    // and writes below pass neither.
    SshConnection(const child::Spec& spec, std::string command_text)
        : child_(spec, idle_limit(), signals::work_stop_token()), command_text_(std::move(command_text)) {}

    void write(std::string_view bytes) override {
        try {
            child_.write(bytes);
        } catch (const child::InputError& e) {
            // Input the child no longer takes becomes HungUp, the type GitConnection::write also
            // throws for a closed peer, so a caller handles one type for both transports.
            throw HungUp(e);
        }
    }
    void finish_request() override { child_.close_input(); }
    void send_nothing() override {
        child_.write(pktline::kFlush);
        child_.finish(idle_limit());
    }
    void close() override { child_.finish(idle_limit()); }
    // Waits at most two seconds for the child to end, then builds one line from the command, its
    // exit and its stderr. Empty when the child exited successfully, as there is then no failure
    // to tell.
    std::string hang_up_reason() override {
        // ssh's last words may still be on their way when its output ends.
        child::Exit exit = child_.finish(std::chrono::seconds(2));
        if (exit.success()) return {};
        const std::string err = child_.err();
        std::string said;
        // Line breaks become spaces so that the reason stays on one line: "a\nb" gives "a b".
        for (char c : text::trim(err)) said += (c == '\n' || c == '\r') ? ' ' : c;
        return fmt::format("{} failed ({}){}", command_text_, exit.describe(), said.empty() ? "" : ": " + said);
    }

protected:
    std::size_t read_some(char* buffer, std::size_t size) override { return child_.read(buffer, size); }

private:
    child::Duplex child_;
    std::string command_text_;
};

std::unique_ptr<Connection> connect_ssh(git_repository* repo, std::string_view url) {
    ssh::Location where;
    try {
        where = ssh::parse(url);
    } catch (Error& e) {
        // The caught object itself is changed and `throw;` passes it on, so the parser's own
        // message is kept beside this context. The URL goes through redact_url before it enters
        // the text.
        e.context(fmt::format("`{}` is not a git URL", redact_url(url)));
        throw;
    }
    ssh::Command command = ssh::choose(gx::config_string(repo, "core.sshCommand"));
    child::Spec spec;
    spec.argv = ssh::service_argv(command, where, "git-receive-pack");
    // ssh authenticates by its own means; the tokens have no business there.
    spec.env.remove = {"TOLVO_GIT_TOKEN", "GH_TOKEN"};
    return std::make_unique<SshConnection>(spec, command.text);
}

// ---- git:// ---------------------------------------------------------------------------

struct HostPort {
    std::string host;
    std::string port;
    std::string path;
};

HostPort parse_git_url(std::string_view url) {
    std::string_view rest = url.substr(6);  // after "git://"
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash + 1 >= rest.size()) {
        throw Error(fmt::format("`{}` is not a git URL: no repository path", url));
    }
    std::string_view authority = rest.substr(0, slash);
    HostPort out;
    out.path = std::string(rest.substr(slash));
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:9419"
    // gives host "::1" and port "9419". The host is stored without them.
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) throw Error(fmt::format("`{}` is not a git URL: unclosed '['", url));
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (after.starts_with(':')) out.port = std::string(after.substr(1));
    } else {
        std::size_t colon = authority.rfind(':');
        // With no colon, `colon` is npos and substr takes the whole authority.
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
    }
    if (out.host.empty()) throw Error(fmt::format("`{}` is not a git URL: no host", url));
    // Covers both a missing port and an empty one, as in "example.org:".
    if (out.port.empty()) out.port = "9418";
    // getaddrinfo would also take a service name such as "http" as the port; only digits pass
    // here.
    if (out.port.find_first_not_of("0123456789") != std::string::npos) {
        throw Error(fmt::format("`{}` is not a git URL: port `{}` is not a number", url, out.port));
    }
    return out;
}

class GitConnection final : public Connection {
public:
    // Connects, then sends the request that opens the git protocol, so a constructed object is
    // ready for the exchange. For port 9419 it reads "git-receive-pack /a/b.git", NUL,
    // "host=example.org:9419", NUL.
    GitConnection(std::string url, const HostPort& where) : url_(std::move(url)), socket_(open(where)) {
        std::string request = fmt::format("git-receive-pack {}", where.path);
        // Added as a char, because a NUL inside a string literal would end the text there.
        request += '\0';
        bool v6 = where.host.find(':') != std::string::npos;
        // Puts back the brackets that parse_git_url removed, so that a port added next stays
        // distinct from the address.
        request += v6 ? "host=[" + where.host + "]" : "host=" + where.host;
        if (where.port != "9418") request += ":" + where.port;
        request += '\0';
        write(pktline::encode(request));
    }

    void write(std::string_view bytes) override {
        while (!bytes.empty()) {
            // A send may take only part of the bytes; the loop drops what was taken and goes on.
            // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
            // process.
            ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    ready_or_throw(POLLOUT);
                    continue;
                }
                // Saved at once, since later calls may overwrite errno and it is tested again
                // below.
                const int err = errno;
                IoError failure(err);
                failure.context(fmt::format("writing to {}", url_));
                if (err == EPIPE || err == ECONNRESET) throw HungUp(failure);
                throw failure;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Closes the sending half only, so the remote sees the end of the input while its answer can
    // still be read.
    void finish_request() override { ::shutdown(socket_.get(), SHUT_WR); }
    void send_nothing() override {
        write(pktline::kFlush);
        ::shutdown(socket_.get(), SHUT_WR);
    }

protected:
    // Returns 0 once the remote has closed its side. The socket does not block, so each attempt
    // first waits for data, and a wake-up that brings none just waits again.
    std::size_t read_some(char* buffer, std::size_t size) override {
        for (;;) {
            ready_or_throw(POLLIN);
            ssize_t n = ::recv(socket_.get(), buffer, size, 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw IoError(errno).context(fmt::format("reading from {}", url_));
        }
    }

private:
    void ready_or_throw(short events) {
        switch (transport::wait_socket(socket_.get(), events)) {
        case transport::SocketWait::ready: return;
        case transport::SocketWait::idle: throw idle_error(url_);
        case transport::SocketWait::stopped: throw stopped_error(url_);
        }
    }

    // Tries the resolved addresses in order and returns the first connected socket, which the
    // caller then owns. A refused address leads to the next one; a timeout or a stop ends the
    // whole attempt.
    int open(const HostPort& where) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found);
        if (rc != 0) {
            throw Error(fmt::format("cannot resolve {}: {}", where.host, ::gai_strerror(rc)));
        }
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
        int last_error = 0;
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            // Non-blocking, so that wait_socket can bound the connect, and close-on-exec, so that
            // programs started later do not inherit the socket.
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (fd < 0) {
                last_error = errno;
                continue;
            }
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
            if (errno == EINPROGRESS) {
                if (transport::SocketWait w = transport::wait_socket(fd, POLLOUT); w != transport::SocketWait::ready) {
                    ::close(fd);
                    if (w == transport::SocketWait::stopped) throw stopped_error(url_);
                    throw Error(
                        fmt::format("connecting to {}:{} timed out after {}", where.host, where.port, limit_text()));
                }
                // A socket turns writable when its connect fails as well; SO_ERROR tells the two
                // apart, 0 meaning connected.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0) return fd;
                last_error = err;
            } else {
                last_error = errno;
            }
            ::close(fd);
        }
        // Reports the error of the last address tried.
        throw IoError(last_error).context(fmt::format("connecting to {}:{}", where.host, where.port));
    }

    // Must stay declared before socket_: members are initialised in this order, and open uses url_
    // in its stop error.
    std::string url_;
    Fd socket_;
};

std::string scheme_of(std::string_view url) {
    std::size_t end = url.find("://");
    return end == std::string_view::npos ? std::string() : text::ascii_lower(url.substr(0, end));
}

}  // namespace

std::unique_ptr<Connection> connect(git_repository* repo, std::string_view url) {
    std::string scheme = scheme_of(url);
    if (scheme == "http" || scheme == "https") return connect_http(repo, std::string(url));
    if (scheme == "git") return std::make_unique<GitConnection>(redact_url(url), parse_git_url(url));
    if (scheme.empty() || ssh::has_ssh_scheme(url)) return connect_ssh(repo, url);
    throw Error(fmt::format("`{}` is not a git URL: unsupported scheme `{}`", redact_url(url), scheme));
}

}  // namespace tolvo::git::push
