#pragma once
// The orphans of this process's children. A command started under `setsid`, forked twice or
// daemonized leaves its child's process group, so stopping the group does not reach it, and
// once its parent has ended it would pass to init and outlive tolvo. Once `become` has made
// this process the reaper of its orphaned descendants, they pass to tolvo instead, and every
// child carries a tag in its environment, TOLVO_REAP_TAG, that its descendants inherit: the
// tolvo process it belongs to, which child it descends from, and whether what that child
// leaves behind ends with it (a model turn, a gate, a Bash tool call: the children that end
// their group) or is left alone (a `gh`, an `ssh` that keeps a connection open, an attended
// session). Loop passes run several repositories' turns side by side, so a turn's end ends only
// what carries its own tag. An orphan that carries no tag of this process (a program started
// with an emptied environment) is ended once no such child is in flight, and at the end of the
// process. A process whose environment cannot be read is never ended on that alone, and one
// whose environment reads empty is looked at again before it is judged: inside execve every
// environment reads empty for a moment. Only processes that are no child a `Child` started are
// ever signalled or waited for: a child's own status is never taken from its owner. Every
// process is held by its /proc entry from the moment it is met, so one that has ended meanwhile
// is neither read nor signalled in place of the process that took its id. What was a child of
// this process before it started one of its own (inherited across the exec that started tolvo,
// as `sleep 100 & exec tolvo …` leaves it), or started before that, is no child's leftover and
// is never ended.
//
// What a sweep costs is what this process started: it walks only its own descendants, from
// the lists of children the kernel keeps for each thread, and until a child has been started
// nothing here reads /proc at all.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tolvo::reaper {

/// The environment variable that carries a child's tag.
inline constexpr std::string_view kTagVariable = "TOLVO_REAP_TAG";

/// Makes this process the reaper of its orphaned descendants (Linux: PR_SET_CHILD_SUBREAPER).
/// Every child started after this carries a tag, and its leftovers are ended as the module's
/// comment says. Idempotent; true when this process is such a reaper (false where the system
/// has no such thing, and then nothing here acts).
bool become();

/// True once `become` has succeeded.
bool active();

/// One child being started. Its constructor takes the start lock, which the sweeps take before
/// they judge which children are orphans, so a child that has been started but is not yet
/// known as owned is never taken for one; `started` registers the child and the destructor lets
/// go of the lock. Never throws but for memory.
class Spawn {
public:
    /// `ends_with_it`: what the child leaves behind ends with it (`ended` is called for it).
    explicit Spawn(bool ends_with_it);
    ~Spawn();
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    /// The child's tag, to go into its environment under kTagVariable; empty while this
    /// process is no reaper (then the environment is left as it is).
    const std::string& tag() const { return tag_; }
    /// The child `pid` has been started: it is owned, and nothing here signals or reaps it
    /// until `released`.
    void started(pid_t pid);

private:
    std::string tag_;
    bool started_ = false;
};

/// The owner of `pid` has reaped it. Never fails.
void released(pid_t pid) noexcept;

/// The child whose tag is `tag` has ended and been reaped: every process that carries the tag,
/// and what descends from one, is sent TERM (its own process group too, where it leads one and
/// is an orphan of this process), and KILL once `grace` has passed, until none is left; when no
/// other child whose leftovers end with it is in flight, the orphans that carry no tag of this
/// process go the same way. Orphans that have ended are reaped. Never fails.
void ended(const std::string& tag, std::chrono::milliseconds grace) noexcept;

/// At the end of the process: ends, as `ended` does, every orphan and descendant but those of
/// the children that leave theirs alone. Never fails.
void end_all(std::chrono::milliseconds grace) noexcept;

/// Sends KILL at once to every process `end_all` would end, without waiting: for an end that
/// cannot wait (a second stop). Never fails.
void kill_all() noexcept;

/// Reaps the orphans that have ended, so that a long-lived process does not gather zombies.
/// Never fails.
void reap_ended() noexcept;

/// While it lives, `end_all` runs when it goes: for the entry of the process. Does nothing
/// when this process is no reaper.
class AtExit {
public:
    AtExit() = default;
    ~AtExit() { end_all(std::chrono::seconds(2)); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;
};

}  // namespace tolvo::reaper
