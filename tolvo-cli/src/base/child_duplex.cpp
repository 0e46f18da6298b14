/*
 * Keeps a conversation going with a running child over three pipes, sending bytes to its input
 * while collecting what it prints, without either side blocking the other for good. Reads and
 * writes are tried first on non-blocking descriptors; when one would block, the caller sleeps in a
 * shared poll loop that also drains the other streams, watches for a stop request and enforces the
 * idle limit. Idle expiry, a stop request, destruction and the closing wait all end in the same
 * TERM, KILL and reap sequence, which does nothing once the child is reaped.
 */
#include "base/child_duplex.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "base/fd.hpp"
#include "text.hpp"

namespace tolvo::child {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace detail;

namespace {

// How much of the end of standard error is reported; the buffer itself may grow to twice this
// between trims.
constexpr std::size_t kErrKeep = 64 * 1024;

// Whole seconds read as seconds, the rest as milliseconds: 30000 gives "30 seconds", 1500 gives
// "1500 ms".
std::string limit_text(milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? fmt::format("{} seconds", ms / 1000) : fmt::format("{} ms", ms);
}

}  // namespace

struct Duplex::State {
    /// Wakes a Duplex wait when a stop is requested.
    struct WakeOnStop {
        // Borrowed from `wake`, so the callback must be gone before that descriptor is closed.
        int fd;
        void operator()() const noexcept {
            const std::uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        }
    };

    Spec spec;
    std::optional<milliseconds> idle;
    std::stop_token stop;
    pid_t pid = -1;
    bool reaped = false;
    Exit exit;
    Fd in, out, err, wake, pidfd;
    std::string pending;  // standard output read while writing, not yet handed out
    // Offset in `pending` of the first byte not yet handed out; goes back to 0 when the buffer is
    // used up.
    std::size_t pending_pos = 0;
    bool out_eof = false;
    std::string err_buf;
    // Declared last so that it is destroyed first, while `wake` is still open.
    std::optional<std::stop_callback<WakeOnStop>> on_stop;

    // Once this has returned true the pid may belong to another process, so `reaped` guards every
    // later signal or wait.
    bool try_reap() {
        if (reaped) return true;
        if (reap(pid, false, exit)) {
            reaped = true;
            pidfd.reset();
        }
        return reaped;
    }

    // TERM to the whole group, KILL after the grace, and the reap: never leaves it behind.
    void stop_group() {
        if (reaped) return;
        // A child blocked reading its input sees end of file and can leave by itself.
        in.reset();
        ::killpg(pid, SIGTERM);
        const auto kill_at = Clock::now() + spec.kill_grace;
        while (!try_reap() && Clock::now() < kill_at) {
            // A pidfd turns readable when the process ends, so the wait ends early; without one
            // the child is checked every 20 ms.
            pollfd p{pidfd.get(), POLLIN, 0};
            if (pidfd.open()) ::poll(&p, 1, 20);
            else ::usleep(20000);
        }
        if (reaped) return;
        ::killpg(pid, SIGKILL);
        reap(pid, true, exit);
        reaped = true;
        pidfd.reset();
    }

    // The flags go into `exit` before the child is stopped, and the throw comes only after it has
    // been reaped.
    [[noreturn]] void fail_idle() {
        exit.timed_out = true;
        exit.timeout = *idle;
        stop_group();
        throw Error(fmt::format("{} timed out: nothing received for {}", spec.argv.front(), limit_text(*idle)));
    }

    [[noreturn]] void fail_stopped() {
        exit.stopped = true;
        stop_group();
        throw Error(fmt::format("{} stopped", spec.argv.front()));
    }

    void take_err() {
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(err.get(), buf, sizeof buf);
            if (n > 0) {
                err_buf.append(buf, static_cast<std::size_t>(n));
                // Trimming only past twice the limit saves moving the tail on every read: at
                // 139264 bytes the first 73728 go and 65536 stay.
                if (err_buf.size() > 2 * kErrKeep) err_buf.erase(0, err_buf.size() - kErrKeep);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            err.reset();
            return;
        }
    }

    // Reads until the pipe is empty, which relies on the descriptor being non-blocking. With
    // `keep` false the bytes are dropped, just to let the child go on writing.
    void take_out(bool keep) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n > 0) {
                if (keep) pending.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            out_eof = true;
            out.reset();
            return;
        }
    }

    // Waits until `fd` is ready for `events`, collecting standard error and (unless `fd` is
    // standard output itself) keeping standard output for later reads. The idle clock starts
    // with the wait and restarts with every byte received.
    void wait_for(int fd, short events) {
        auto started = Clock::now();
        for (;;) {
            if (stop.stop_requested()) fail_stopped();
            std::array<pollfd, 4> fds{};
            nfds_t n = 0;
            fds[n++] = pollfd{fd, events, 0};
            // While input is being written the child may itself be stuck on a full output pipe;
            // draining it here prevents a deadlock.
            if (fd != out.get() && out.open()) fds[n++] = pollfd{out.get(), POLLIN, 0};
            if (err.open()) fds[n++] = pollfd{err.get(), POLLIN, 0};
            // The eventfd is never read, so a stop requested between the check above and the poll
            // still wakes it at once.
            fds[n++] = pollfd{wake.get(), POLLIN, 0};
            int timeout_ms = -1;
            if (idle) {
                // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
                auto left = std::chrono::ceil<milliseconds>(started + *idle - Clock::now()).count();
                if (left <= 0) fail_idle();
                timeout_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
            }
            int r = ::poll(fds.data(), n, timeout_ms);
            if (r < 0) {
                if (errno == EINTR) continue;
                throw IoError(errno);
            }
            if (r == 0) continue;  // the deadline check above ends the wait
            bool target_ready = false;
            for (nfds_t i = 0; i < n; ++i) {
                if (fds[i].revents == 0) continue;
                // Any event counts, hang-up and error included: the caller's next read or write
                // then finds the end of file or the error itself.
                if (fds[i].fd == fd) {
                    target_ready = true;
                } else if (fds[i].fd == out.get()) {
                    take_out(true);
                    started = Clock::now();
                } else if (fds[i].fd == err.get()) {
                    take_err();
                    started = Clock::now();
                } else if (fds[i].fd == wake.get()) {
                    fail_stopped();
                }
            }
            if (target_ready) return;
        }
    }
};

Duplex::Duplex(const Spec& spec, std::optional<milliseconds> idle_limit, std::stop_token stop)
    : s_(std::make_unique<State>()) {
    s_->spec = spec;
    // The child must lead its own process group, since stopping it signals the group whose id is
    // its pid.
    s_->spec.attended = false;
    s_->idle = idle_limit;
    s_->stop = std::move(stop);
    // The child's ends stay local and close on return; were its output's write end kept open here,
    // reading would never reach end of file.
    Fd in_read, in_write, out_read, out_write, err_read, err_write;
    make_pipe(in_read, in_write);
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev < 0) throw IoError(errno);
    s_->wake = Fd(ev);
    s_->pid = start_process(s_->spec, in_read.get(), out_write.get(), err_write.get());
    s_->in = std::move(in_write);
    s_->out = std::move(out_read);
    s_->err = std::move(err_read);
    try {
        set_nonblocking(s_->in.get());
        set_nonblocking(s_->out.get());
        set_nonblocking(s_->err.get());
    } catch (...) {
        s_->stop_group();  // no destructor runs for a constructor that throws
        throw;
    }
    // Optional: on failure `pidfd` stays closed and the waits fall back to 20 ms steps.
    const long pidfd = ::syscall(SYS_pidfd_open, s_->pid, 0);
    if (pidfd >= 0) s_->pidfd = Fd(static_cast<int>(pidfd));
    // If a stop was already requested the callback runs right here, so `wake` has to exist by now.
    s_->on_stop.emplace(s_->stop, State::WakeOnStop{s_->wake.get()});
}

Duplex::~Duplex() {
    if (!s_) return;
    // Waits for a callback running on another thread, so nothing writes to `wake` after it is
    // closed.
    s_->on_stop.reset();
    s_->stop_group();
}

const std::string& Duplex::program() const { return s_->spec.argv.front(); }

// Returns only when all bytes are in the pipe, however many partial writes that takes. Output
// arriving meanwhile is kept for `read`. Empty input returns at once, even after the input was
// closed.
void Duplex::write(std::string_view bytes) {
    State& s = *s_;
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!s.in.open()) throw InputError(fmt::format("writing to {}: its input is closed", program()));
        ssize_t n = write_no_sigpipe(s.in.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            s.wait_for(s.in.get(), POLLOUT);
            continue;
        }
        // Saved first, since closing the descriptor may overwrite errno.
        const int err = errno;
        s.in.reset();
        InputError failure(std::generic_category().message(err));
        failure.context(fmt::format("writing to {}", program()));
        throw failure;
    }
}

void Duplex::close_input() { s_->in.reset(); }

// Hands out at most `size` bytes, waiting until there are some; 0 means end of output, or a `size`
// of 0. Bytes set aside during a write come first, which keeps the stream in order, and they are
// still delivered after end of file was seen.
std::size_t Duplex::read(char* buffer, std::size_t size) {
    State& s = *s_;
    if (size == 0) return 0;
    if (s.pending_pos < s.pending.size()) {
        const std::size_t n = std::min(size, s.pending.size() - s.pending_pos);
        std::memcpy(buffer, s.pending.data() + s.pending_pos, n);
        s.pending_pos += n;
        if (s.pending_pos == s.pending.size()) {
            s.pending.clear();
            s.pending_pos = 0;
        }
        return n;
    }
    for (;;) {
        if (s.out_eof) return 0;
        ssize_t n = ::read(s.out.get(), buffer, size);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            s.wait_for(s.out.get(), POLLIN);
            continue;
        }
        s.out_eof = true;
        s.out.reset();
        return 0;
    }
}

std::string Duplex::err() const {
    std::string_view e(s_->err_buf);
    // The buffer may hold up to twice the limit, so the tail is cut again here; a character split
    // by the cut is left to the lossy decoding.
    if (e.size() > kErrKeep) e.remove_prefix(e.size() - kErrKeep);
    return text::lossy(e);
}

// Closes the input and gives the child `grace` to end by itself, then stops it, which can take
// `kill_grace` more. Standard output not read by now is discarded, but still drained, as a child
// blocked on a full pipe could not exit.
Exit Duplex::finish(milliseconds grace) {
    State& s = *s_;
    s.in.reset();
    const auto deadline = Clock::now() + grace;
    while (!s.try_reap()) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        if (s.out.open()) fds[n++] = pollfd{s.out.get(), POLLIN, 0};
        if (s.err.open()) fds[n++] = pollfd{s.err.get(), POLLIN, 0};
        if (s.pidfd.open()) fds[n++] = pollfd{s.pidfd.get(), POLLIN, 0};
        int left = static_cast<int>(std::chrono::ceil<milliseconds>(deadline - now).count());
        if (!s.pidfd.open()) left = std::min(left, 20);
        int r = ::poll(fds.data(), n, left);
        if (r < 0 && errno != EINTR) break;
        // After an interrupted poll (`r` below 0) the revents say nothing, so they are not looked
        // at.
        for (nfds_t i = 0; i < n && r > 0; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == s.out.get()) s.take_out(false);
            else if (fds[i].fd == s.err.get()) s.take_err();
        }
    }
    // The child may have written its last words just before it was reaped, after the last poll.
    if (s.err.open()) s.take_err();
    s.stop_group();
    return s.exit;
}

}  // namespace tolvo::child
