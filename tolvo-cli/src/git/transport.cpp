#include "git/transport.hpp"

#include <git2/sys/stream.h>
#include <git2/sys/transport.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/child_duplex.hpp"
#include "base/signals.hpp"
#include "git/gx.hpp"
#include "git/gx_config.hpp"
#include "git/ssh.hpp"
#include "text.hpp"

namespace tolvo::git::transport {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::atomic<long long> g_idle_ms{60000};
thread_local bool t_clone_scope = false;

std::string limit_text() {
    const long long ms = g_idle_ms.load();
    return ms % 1000 == 0 ? fmt::format("{} seconds", ms / 1000) : fmt::format("{} ms", ms);
}

// Hands an error to libgit2, which reports it as the failing operation's message.
int fail(int klass, const std::string& message) {
    git_error_set_str(klass, message.c_str());
    return -1;
}

// ---- ssh through the ssh program ----------------------------------------------------------

struct SshSubtransport;

struct SshStream {
    git_smart_subtransport_stream parent;  // first: libgit2 hands us pointers to it
    SshSubtransport* owner = nullptr;
    std::unique_ptr<child::Duplex> child;
    std::string command_text;
};

struct SshSubtransport {
    git_smart_subtransport parent;  // first
    ssh::Command command;
    SshStream* current = nullptr;
};

// libgit2 hands back pointers to the first member; a standard-layout struct makes the cast
// back to the whole well-defined.
static_assert(std::is_standard_layout_v<SshStream> && std::is_standard_layout_v<SshSubtransport>);

// One line of what the child said on standard error, for an error message.
std::string err_summary(const std::string& err) {
    std::string out;
    for (char c : text::trim(err)) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

// The child ended or broke the stream: its exit and what it said are the message.
std::string child_failure(SshStream& s) {
    const child::Exit exit = s.child->finish(milliseconds(2000));
    const std::string said = err_summary(s.child->err());
    if (exit.timed_out) return fmt::format("{} timed out: nothing received for {}", s.command_text, limit_text());
    return fmt::format("{} failed ({}){}", s.command_text, exit.describe(), said.empty() ? "" : ": " + said);
}

int ssh_read(git_smart_subtransport_stream* stream, char* buffer, size_t size, size_t* bytes_read) {
    auto* s = reinterpret_cast<SshStream*>(stream);
    *bytes_read = 0;
    try {
        const std::size_t n = s->child->read(buffer, size);
        if (n == 0) {
            // End of output: a child that failed says why; one that ended well leaves libgit2
            // to report the early end.
            const child::Exit exit = s->child->finish(milliseconds(2000));
            if (!exit.success()) {
                const std::string said = err_summary(s->child->err());
                return fail(GIT_ERROR_SSH, fmt::format("{} failed ({}){}", s->command_text, exit.describe(),
                                                       said.empty() ? "" : ": " + said));
            }
        }
        *bytes_read = n;
        return 0;
    } catch (const std::exception& e) {
        return fail(GIT_ERROR_SSH, e.what());
    }
}

int ssh_write(git_smart_subtransport_stream* stream, const char* buffer, size_t len) {
    auto* s = reinterpret_cast<SshStream*>(stream);
    try {
        s->child->write(std::string_view(buffer, len));
        return 0;
    } catch (const child::InputError&) {
        // A child that stopped reading has usually ended; its own account says more.
        return fail(GIT_ERROR_SSH, child_failure(*s));
    } catch (const std::exception& e) {
        return fail(GIT_ERROR_SSH, e.what());
    }
}

void ssh_stream_free(git_smart_subtransport_stream* stream) {
    auto* s = reinterpret_cast<SshStream*>(stream);
    if (s->owner != nullptr && s->owner->current == s) s->owner->current = nullptr;
    try {
        // The service ends on its own after the closing flush; give it a moment.
        if (s->child) s->child->finish(milliseconds(2000));
    } catch (...) {
    }
    delete s;
}

int ssh_action(git_smart_subtransport_stream** out, git_smart_subtransport* sub, const char* url,
               git_smart_service_t action) {
    auto* t = reinterpret_cast<SshSubtransport*>(sub);
    *out = nullptr;
    const bool upload = action == GIT_SERVICE_UPLOADPACK_LS || action == GIT_SERVICE_UPLOADPACK;
    if (action == GIT_SERVICE_UPLOADPACK || action == GIT_SERVICE_RECEIVEPACK) {
        // The conversation goes on over the connection the listing opened.
        if (t->current == nullptr) return fail(GIT_ERROR_NET, "the ssh connection was not opened");
        *out = &t->current->parent;
        return 0;
    }
    try {
        const ssh::Location where = ssh::parse(url);
        child::Spec spec;
        spec.argv = ssh::service_argv(t->command, where, upload ? "git-upload-pack" : "git-receive-pack");
        // ssh authenticates with its own keys: the tokens are none of its business.
        spec.env.remove = {"TOLVO_GIT_TOKEN", "GH_TOKEN", "GIT_ASKPASS", "SSH_ASKPASS"};
        auto stream = std::make_unique<SshStream>();
        stream->parent.subtransport = sub;
        stream->parent.read = ssh_read;
        stream->parent.write = ssh_write;
        stream->parent.free = ssh_stream_free;
        stream->owner = t;
        stream->command_text = t->command.text;
        stream->child = std::make_unique<child::Duplex>(spec, idle_limit(), signals::work_stop_token());
        t->current = stream.get();
        *out = &stream.release()->parent;
        return 0;
    } catch (const std::exception& e) {
        return fail(GIT_ERROR_SSH, e.what());
    }
}

int ssh_close(git_smart_subtransport*) { return 0; }

void ssh_free(git_smart_subtransport* sub) {
    auto* t = reinterpret_cast<SshSubtransport*>(sub);
    if (t->current != nullptr) t->current->owner = nullptr;
    delete t;
}

int ssh_subtransport_new(git_smart_subtransport** out, git_transport*, void* param) {
    auto t = std::make_unique<SshSubtransport>();
    t->parent.action = ssh_action;
    t->parent.close = ssh_close;
    t->parent.free = ssh_free;
    t->command = *static_cast<const ssh::Command*>(param);
    *out = &t.release()->parent;
    return 0;
}

// Chooses the ssh command when libgit2 makes the transport for a remote: the remote's
// repository configuration counts, unless a clone is under way on this thread.
int ssh_transport_new(git_transport** out, git_remote* owner, void*) {
    try {
        std::optional<std::string> configured;
        git_repository* repo = owner != nullptr ? git_remote_owner(owner) : nullptr;
        if (!t_clone_scope && repo != nullptr) configured = gx::config_string(repo, "core.sshCommand");
        ssh::Command command = ssh::choose(configured);
        git_smart_subtransport_definition def{ssh_subtransport_new, 0, &command};
        return git_transport_smart(out, owner, &def);
    } catch (const std::exception& e) {
        return fail(GIT_ERROR_SSH, e.what());
    }
}

// ---- sockets with an idle limit -----------------------------------------------------------

struct Socket {
    git_stream parent;  // first
    std::string host, port;
    int fd = -1;
};

static_assert(std::is_standard_layout_v<Socket>);

std::string where(const Socket& s) { return fmt::format("{}:{}", s.host, s.port); }

int wait_failure(const Socket& s, SocketWait w, std::string_view what) {
    if (w == SocketWait::stopped) return fail(GIT_ERROR_NET, fmt::format("{}: stopped", where(s)));
    return fail(GIT_ERROR_NET, fmt::format("{} timed out: {} for {}", where(s), what, limit_text()));
}

int socket_connect(git_stream* stream) {
    auto* s = reinterpret_cast<Socket*>(stream);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(s->host.c_str(), s->port.c_str(), &hints, &found); rc != 0) {
        return fail(GIT_ERROR_NET, fmt::format("could not resolve host {}: {}", s->host, ::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    std::string last = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            if (SocketWait w = wait_socket(fd, POLLOUT); w != SocketWait::ready) {
                ::close(fd);
                if (w == SocketWait::stopped) return wait_failure(*s, w, "");
                last = fmt::format("connection timed out after {}", limit_text());
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
            errno = err;
        }
        if (rc == 0) {
            s->fd = fd;
            return 0;
        }
        last = std::strerror(errno);
        ::close(fd);
    }
    return fail(GIT_ERROR_NET, fmt::format("failed to connect to {}: {}", where(*s), text::ascii_lower(last)));
}

ssize_t socket_read(git_stream* stream, void* data, size_t len) {
    auto* s = reinterpret_cast<Socket*>(stream);
    for (;;) {
        ssize_t n = ::recv(s->fd, data, len, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (SocketWait w = wait_socket(s->fd, POLLIN); w != SocketWait::ready) {
                return wait_failure(*s, w, "nothing received");
            }
            continue;
        }
        return fail(GIT_ERROR_NET, fmt::format("recv failure from {}: {}", where(*s), std::strerror(errno)));
    }
}

ssize_t socket_write(git_stream* stream, const char* data, size_t len, int) {
    auto* s = reinterpret_cast<Socket*>(stream);
    for (;;) {
        ssize_t n = ::send(s->fd, data, len, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (SocketWait w = wait_socket(s->fd, POLLOUT); w != SocketWait::ready) {
                return wait_failure(*s, w, "could send nothing");
            }
            continue;
        }
        return fail(GIT_ERROR_NET, fmt::format("send failure to {}: {}", where(*s), std::strerror(errno)));
    }
}

int socket_close(git_stream* stream) {
    auto* s = reinterpret_cast<Socket*>(stream);
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
    return 0;
}

void socket_free(git_stream* stream) {
    auto* s = reinterpret_cast<Socket*>(stream);
    socket_close(stream);
    delete s;
}

int socket_new(git_stream** out, const char* host, const char* port) {
    auto s = std::make_unique<Socket>();
    s->parent.version = GIT_STREAM_VERSION;
    s->parent.connect = socket_connect;
    s->parent.read = socket_read;
    s->parent.write = socket_write;
    s->parent.close = socket_close;
    s->parent.free = socket_free;
    s->host = host != nullptr ? host : "";
    s->port = port != nullptr ? port : "";
    *out = &s.release()->parent;
    return 0;
}

}  // namespace

void register_all() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* scheme : {"ssh", "ssh+git", "git+ssh"}) {
            // libgit2 adds "://", and routes scp-like host:path locations to what serves "ssh://".
            check(git_transport_register(scheme, ssh_transport_new, nullptr));
        }
        static git_stream_registration sockets{GIT_STREAM_VERSION, socket_new, nullptr};
        check(git_stream_register(GIT_STREAM_STANDARD, &sockets));
    });
}

milliseconds idle_limit() { return milliseconds(g_idle_ms.load()); }

void set_idle_limit(milliseconds limit) { g_idle_ms.store(limit.count()); }

SocketWait wait_socket(int fd, short events) {
    const auto deadline = Clock::now() + idle_limit();
    const std::stop_token stop = signals::work_stop_token();
    for (;;) {
        if (stop.stop_requested()) return SocketWait::stopped;
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return SocketWait::idle;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 250)));
        if (r > 0) return SocketWait::ready;
        if (r < 0 && errno != EINTR) return SocketWait::ready;  // the call itself reports the error
    }
}

CloneSshScope::CloneSshScope() : previous_(t_clone_scope) { t_clone_scope = true; }
CloneSshScope::~CloneSshScope() { t_clone_scope = previous_; }

}  // namespace tolvo::git::transport
