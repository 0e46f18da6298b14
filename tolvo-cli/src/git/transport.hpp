#pragma once
// What tolvo adds underneath libgit2's network transports. libgit2 on Debian speaks ssh
// through libssh2 in-process, ignoring core.sshCommand, GIT_SSH_COMMAND, GIT_SSH and the
// person's ~/.ssh/config; we replace its ssh transport with one that runs the ssh program
// (git::ssh) as a child::Duplex. Its plain sockets (under http, https and git://) are
// replaced with ours, which give up when nothing arrives for the idle limit: libgit2 1.5 has
// no time limit of its own, and a silent server must not hold a run's lock forever.
#include <chrono>

namespace tolvo::git::transport {

/// Registers the ssh transport (ssh://, ssh+git://, git+ssh:// and scp-like locations) and
/// the socket stream with libgit2; once per process, later calls do nothing. Called by
/// git::init().
void register_all();

/// How long a network operation may receive nothing before it is ended (60 s).
std::chrono::milliseconds idle_limit();

/// Changes the idle limit for the whole process (tests shorten it).
void set_idle_limit(std::chrono::milliseconds limit);

/// What a wait for a socket came to.
enum class SocketWait { ready, idle, stopped };

/// Waits until `fd` is ready for `events` (poll's), at most the idle limit, looking every
/// 250 ms whether the work stop was requested. `ready` also when poll itself fails: the call
/// that follows reports the error.
SocketWait wait_socket(int fd, short events);

/// While one exists on a thread, the ssh transport there ignores core.sshCommand from the
/// configuration files: a network clone has no repository of its own yet, so only the
/// environment may override ssh in batch mode.
class CloneSshScope {
public:
    CloneSshScope();
    ~CloneSshScope();
    CloneSshScope(const CloneSshScope&) = delete;
    CloneSshScope& operator=(const CloneSshScope&) = delete;

private:
    bool previous_;
};

}  // namespace tolvo::git::transport
