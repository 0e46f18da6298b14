#include "base/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <thread>

#include "base/child.hpp"
#include "base/reaper.hpp"
#include "error.hpp"

namespace tolvo::signals {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/// Where the handler writes; -1 when nothing listens.
std::atomic<int> handler_fd{-1};

/// The signal-waiting thread and what it has seen. The handler only writes the signal
/// number to a pipe (async-signal-safe); the thread reads it and requests stop.
struct StopState {
    std::mutex mutex;
    std::stop_source source;
    std::stop_source work;
    std::atomic<bool> work_stops{true};
    std::atomic<int> events{0};
    std::atomic<int> second_stop_status{-1};
    std::atomic<int> first_event{static_cast<int>(Event::none)};
    int pipe_write = -1;
    int pipe_read = -1;
    std::jthread waiter;

    ~StopState() {
        if (pipe_write < 0) return;
        // The handler stays: a stop event that arrives while the process ends (a second
        // Ctrl-C on the way out) is dropped, so the process still ends with the status it
        // chose rather than being killed by the signal. It writes nowhere from here on; then
        // the thread is woken with a zero byte and joined.
        handler_fd.store(-1);
        const char zero = 0;
        (void)!::write(pipe_write, &zero, 1);
        if (waiter.joinable()) waiter.join();
        ::close(pipe_write);
        ::close(pipe_read);
    }
};

StopState& stop_state() {
    static StopState s;
    return s;
}

extern "C" void on_signal(int signo) {
    const int saved = errno;
    const int fd = handler_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = static_cast<char>(signo);
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

/// The second stop: nothing the process started may outlive it, and the person waits no more
/// than a moment for it to end.
void end_soon(int status) {
    child::kill_running();
    reaper::kill_all();
    std::thread([status] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::_exit(status);
    }).detach();
}

void wait_loop(int fd) {
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;
        const Event e = event_for_signal(static_cast<unsigned char>(byte));
        if (e == Event::none) continue;
        StopState& s = stop_state();
        int expected = static_cast<int>(Event::none);
        s.first_event.compare_exchange_strong(expected, static_cast<int>(e));
        s.source.request_stop();
        if (!s.work_stops.load()) continue;
        s.work.request_stop();
        const int status = s.second_stop_status.load();
        if (++s.events >= 2 && status >= 0) end_soon(status);
    }
}

}  // namespace

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void install() {
    StopState& s = stop_state();
    std::lock_guard lock(s.mutex);
    ignore_sigpipe();
    if (s.pipe_write >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw IoError(errno);
    s.pipe_read = fds[0];
    s.pipe_write = fds[1];
    handler_fd.store(fds[1]);
    s.waiter = std::jthread([fd = fds[0]] { wait_loop(fd); });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kStopSignals) {
        if (::sigaction(sig, &sa, nullptr) != 0) throw IoError(errno);
    }
}

std::stop_token stop_token() { return stop_state().source.get_token(); }

std::stop_token work_stop_token() { return stop_state().work.get_token(); }

void set_work_stops(bool on) {
    StopState& s = stop_state();
    s.work_stops.store(on);
    if (on && s.source.stop_requested()) s.work.request_stop();
}

void exit_on_second_stop(int status) { stop_state().second_stop_status.store(status); }

bool sleep_for(std::chrono::milliseconds delay, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    std::mutex m;
    std::condition_variable_any woken;
    std::unique_lock lock(m);
    const auto never = [] { return false; };
    if (delay >= room) {
        woken.wait(lock, stop, never);
        return false;
    }
    woken.wait_until(lock, stop, start + delay, never);
    return !stop.stop_requested();
}

bool sleep_for(std::uint64_t seconds, std::stop_token stop) {
    using std::chrono::milliseconds;
    constexpr auto kMost = static_cast<std::uint64_t>(milliseconds::max().count() / 1000);
    return sleep_for(seconds >= kMost ? milliseconds::max() : milliseconds(static_cast<std::int64_t>(seconds) * 1000),
                     std::move(stop));
}

TerminalKeysIgnored::TerminalKeysIgnored() : saved_{} {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Cannot fail for these two signals with a valid action.
    ::sigaction(SIGINT, &ignore, &saved_[0]);
    ::sigaction(SIGQUIT, &ignore, &saved_[1]);
}

TerminalKeysIgnored::~TerminalKeysIgnored() {
    ::sigaction(SIGINT, &saved_[0], nullptr);
    ::sigaction(SIGQUIT, &saved_[1], nullptr);
}

Event event() { return static_cast<Event>(stop_state().first_event.load()); }

std::string_view event_name(Event e) {
    switch (e) {
    case Event::ctrl_c: return "Ctrl-C";
    case Event::ctrl_break: return "Ctrl-Break";
    case Event::console_closed: return "console closed";
    case Event::shutdown: return "shutdown";
    case Event::none: break;
    }
    return "";
}

Event event_for_signal(int signo) {
    switch (signo) {
    case SIGINT: return Event::ctrl_c;
    case SIGQUIT: return Event::ctrl_break;
    case SIGHUP: return Event::console_closed;
    case SIGTERM: return Event::shutdown;
    default: return Event::none;
    }
}

}  // namespace tolvo::signals
