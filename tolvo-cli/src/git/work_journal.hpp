#pragma once
// The record an advance of a checkout keeps in the checkout's own git directory while it
// writes the person's files, index and branch: what it is doing (branch, old and new commit,
// reflog message) and who does it. Whatever instant the writer is killed at, the record
// tells the next advance which update to finish. The writer holds an exclusive flock on the
// record for as long as it works, which the kernel drops when it ends however it ends: a
// record nobody holds was left by a writer that is gone. The temporaries an advance makes
// in the git directory carry the record's name as their prefix, so leftovers are known to
// be ours.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "git/oid.hpp"

namespace tolvo::git::work {

/// The record's file name in the git directory.
inline constexpr std::string_view kJournalName = "tolvo-advance";

/// What an advance is doing.
struct Journal {
    std::string branch;             ///< short name, without refs/heads/
    std::optional<Oid> old_commit;  ///< none: the branch had no commit
    Oid new_commit;
    std::string message;    ///< the branch's reflog message
    std::uint32_t pid = 0;  ///< the process that writes it (set when it is written)
    friend bool operator==(const Journal&, const Journal&) = default;
};

/// The record's text: one "key value" line each for the version, pid, branch, old (empty
/// value for none) and new commit, then "message " and the message to the end.
std::string journal_text(const Journal& j);

/// The record `text` holds; none when it is not one this version writes.
std::optional<Journal> parse_journal(std::string_view text);

/// `git_dir`/`kJournalName`-`what`: the name of one of the advance's temporaries.
std::filesystem::path journal_temp(const std::filesystem::path& git_dir, std::string_view what);

/// Publishes the file `from` under the name `to` unless something is there: a hard link (both
/// names then stay), else, where the file system has none, a rename that replaces nothing.
/// 0 when done, EEXIST when `to` exists, else the OS's error number. Never throws.
int publish_new(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

/// A record this process holds: its flock is on, so no other advance works on the checkout.
class HeldJournal {
public:
    HeldJournal(std::filesystem::path path, Fd fd, Journal journal)
        : path_(std::move(path)), fd_(std::move(fd)), journal_(std::move(journal)) {}

    const Journal& journal() const { return journal_; }
    /// Removes the record (the update is done, or dropped) and lets go of it. Throws IoError
    /// under "removing {path}".
    void remove();
    /// `remove` for an update that was refused: a record that cannot be removed stays, to be
    /// dropped or finished by the next advance after the same checks. Never fails.
    void discard() noexcept;

private:
    std::filesystem::path path_;
    Fd fd_;  ///< holds the flock until the record is removed or this is destroyed
    Journal journal_;
};

/// Publishes `j` (its pid set to this process's) as the record of `git_dir`, all or nothing:
/// written whole to a temporary that this process holds, then linked under the record's name.
/// None when a record is there already (left by a killed writer, or another's in flight).
/// Throws IoError under "writing {path}".
std::optional<HeldJournal> start_journal(const std::filesystem::path& git_dir, Journal j);

/// What `find_journal` found in a git directory.
struct FoundJournal {
    /// A record whose writer is gone, now held by this process (and naming it).
    std::optional<HeldJournal> held;
    /// A record another live process holds, and the pid it names.
    bool busy = false;
    std::optional<std::uint32_t> pid;
    /// A record this version cannot read (its path), never touched.
    std::optional<std::filesystem::path> unreadable;
};

/// Looks for the record of `git_dir`: nothing there gives an empty answer. A record nobody
/// holds is taken over: this process holds it and writes its own pid into it (replaced whole).
/// Throws IoError under "reading {path}" or "writing {path}".
FoundJournal find_journal(const std::filesystem::path& git_dir);

/// Removes the advance's temporaries in `git_dir` that nobody holds: what a killed writer left
/// (a record published or not yet, a file or an index on its way). Meant while this process
/// holds the record, so that no other writer has temporaries of its own there. Never fails.
void sweep_temps(const std::filesystem::path& git_dir) noexcept;

}  // namespace tolvo::git::work
