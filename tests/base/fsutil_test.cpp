/*
 * Exercises file reading, in-place and atomic writing, directory creation and locking against a
 * fresh temporary directory per test. Most tests plant a state on disk, make one call, then check
 * both the reported error and what is left in the directory, since a failed write must leave
 * neither a damaged target nor a stray temporary. A shared table of things that are not regular
 * files drives the refusal tests for writers and for locks. Some tests change state of the whole
 * process, such as the umask or the file size limit, and put it back before they end.
 */
#include "base/fsutil.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <chrono>
#include <thread>

#include "base/fsutil_cap.hpp"
#include "support/testenv.hpp"

namespace tolvo::fsutil {
namespace {

namespace fs = std::filesystem;

class FsutilTest : public ::testing::Test {
protected:
    void SetUp() override { testing::scrub_env(dir.path()); }

    // Follows links, and keeps the permission, set-id and sticky bits while dropping the file
    // type. If stat fails, the test is marked failed and the zeroed struct gives mode 0.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    /// The names in the test directory, to see that no temporary was left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted to compare with a
        // fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

    testing::TempDir dir;
};

TEST_F(FsutilTest, ReadFileReturnsEveryByteOrTheOsError) {
    // The explicit length of 5 keeps the NUL and what follows it; without it the string would end
    // after "a".
    const std::string bytes("a\0b\xff\n", 5);
    testing::write(dir / "f", bytes);
    EXPECT_EQ(read_file(dir / "f"), bytes);
    // The comma expression creates the empty file first and then yields its path as the argument.
    EXPECT_EQ(read_file((testing::write(dir / "empty", ""), dir / "empty")), "");

    try {
        read_file(dir / "missing");
        ADD_FAILURE();
    } catch (const IoError& e) {
        EXPECT_TRUE(e.not_found());
        EXPECT_EQ(e.message(), "No such file or directory");
    }
    try {
        read_file(dir.path());
        ADD_FAILURE();
    } catch (const IoError& e) {
        EXPECT_FALSE(e.not_found());
        EXPECT_EQ(e.message(), "Is a directory");
    }
}

TEST_F(FsutilTest, ReadPiecesHandsOverEveryByteOnceAndWhatIsLeftFirst) {
    std::string bytes;
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
    testing::write(dir / "f", bytes);
    const Fd fd = open_regular(dir / "f");
    char buf[64];
    // Each piece leaves its last three bytes for the next one.
    std::string seen;
    std::string ended;
    // Reads 500 bytes from offset 10 through a 64-byte buffer. The callback returns how many bytes
    // at the end of its piece it did not use, and these come back at the front of the next piece.
    // Returning 3 each time therefore leaves room for at most 61 new bytes per round.
    const std::uint64_t read = read_pieces(fd.get(), 10, 500, buf, [&](std::string_view piece, bool end) {
        if (end) {
            ended = std::string(piece);
            return std::size_t{0};
        }
        seen.append(piece.substr(0, piece.size() - 3));
        return std::size_t{3};
    });
    // Bytes handed over a second time are not counted twice: the total is what was read from the
    // file.
    EXPECT_EQ(read, 500u);
    // The pieces before the end contribute 497 bytes and the final call the 3 still left over. A
    // lost or repeated byte at a piece boundary would break this equality.
    EXPECT_EQ(seen + ended, bytes.substr(10, 500));
    EXPECT_EQ(ended.size(), 3u);
    // Past the end of the file: nothing.
    EXPECT_EQ(read_pieces(fd.get(), 1000, UINT64_MAX, buf, [](std::string_view, bool) { return std::size_t{0}; }), 0u);

    EXPECT_THROW(open_regular(dir.path()), IoError);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(open_regular(dir / "fifo"), Error);  // refused at once, not waited on
}

TEST_F(FsutilTest, WriteAtomicReplacesWholeAndKeepsTheMode) {
    testing::write(dir / "run.json", "old");
    ::chmod((dir / "run.json").c_str(), 0640);
    // The replacement is a new file, so without a mode argument the old file's 0640 has to be
    // carried over to it. The last argument takes the place of the extension, which makes the
    // temporary run.json.tmp.
    write_atomic(dir / "run.json", "new contents", "json.tmp");
    EXPECT_EQ(testing::read(dir / "run.json"), "new contents");
    EXPECT_EQ(mode_of(dir / "run.json"), 0640u);

    write_atomic(dir / "config", "fresh", "tolvo-tmp");
    EXPECT_EQ(testing::read(dir / "config"), "fresh");
    EXPECT_EQ(entries(), (std::vector<std::string>{"config", "run.json"}));
}

TEST_F(FsutilTest, WriteAtomicUsesTheNamedSiblingTemporary) {
    // A directory where the temporary must go makes the write fail before the rename: the
    // old file stays as it was.
    testing::write(dir / "repos.toml", "old");
    fs::create_directory(dir / "repos.toml.tmp");
    EXPECT_THROW(write_atomic(dir / "repos.toml", "new", "toml.tmp"), IoError);
    EXPECT_EQ(testing::read(dir / "repos.toml"), "old");
    fs::remove(dir / "repos.toml.tmp");

    // A missing parent directory is an error and is not created on the way, as the listing below
    // confirms.
    EXPECT_THROW(write_atomic(dir / "no-dir/x.md", "new", "md.tmp"), IoError);
    EXPECT_EQ(entries(), (std::vector<std::string>{"repos.toml"}));
}

TEST_F(FsutilTest, LinksPlantedAtTheTemporaryOrAnAppendTargetAreNeverWrittenThrough) {
    const fs::path victim = dir / "victim.txt";
    testing::write(victim, "keep me");
    const fs::path target = dir / "run.json";
    fs::create_symlink(victim, dir / "run.json.tmp");
    // Writing through the planted link would change the victim, and renaming the link into place
    // would leave the target pointing at it. Both contents are checked for that reason.
    write_atomic(target, "{}", "json.tmp");
    EXPECT_EQ(testing::read(target), "{}");
    EXPECT_EQ(testing::read(victim), "keep me");
    // symlink_status looks at the link itself, so a leftover link would be noticed whatever it
    // points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "run.json.tmp")));

    fs::create_symlink(victim, dir / "log.txt");
    EXPECT_THROW(append_file(dir / "log.txt", "line\n"), Error);
    EXPECT_EQ(testing::read(victim), "keep me");
}

TEST_F(FsutilTest, ANamedModeIsGivenWhateverTheUmaskOrTheOldFileSays) {
    // Under this mask a file created with 0755 would come out as 0700, and the old file's 0600 is
    // different again. Only setting the mode explicitly gives 0755. The umask belongs to the whole
    // process, so it is restored at the end.
    const mode_t old_mask = ::umask(077);
    testing::write(dir / "hook", "old");
    fs::permissions(dir / "hook", fs::perms(0600));
    write_atomic_via(dir / "hook", dir / "hook.tolvo-tmp", "new", 0755);
    EXPECT_EQ(testing::read(dir / "hook"), "new");
    EXPECT_EQ(mode_of(dir / "hook"), 0755u);
    write_atomic(dir / "fresh", "x", "tmp", 0700);
    EXPECT_EQ(mode_of(dir / "fresh"), 0700u);

    ::umask(022);
    create_exclusive(dir / "secret", "s", 0600);
    EXPECT_EQ(mode_of(dir / "secret"), 0600u);
    ::umask(old_mask);
    EXPECT_EQ(entries(), (std::vector<std::string>{"fresh", "hook", "secret"}));
}

TEST_F(FsutilTest, CreateDirsMakesParentsAndKeepsTheErrno) {
    create_dirs(dir / "a/b/c");
    create_dirs(dir / "a/b/c");  // already there: fine
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    testing::write(dir / "file", "");
    try {
        create_dirs(dir / "file/sub");
        FAIL() << "a file on the way must fail";
    } catch (const IoError& e) {
        // The numeric code must survive, not just some failure: the message is derived from it.
        EXPECT_EQ(e.code(), ENOTDIR);
        EXPECT_EQ(e.message(), std::generic_category().message(ENOTDIR));
    }
}

TEST_F(FsutilTest, DirectoriesBeneathARootNeverLeadThroughALink) {
    fs::create_directories(dir / "root/a");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "root/a/link");
    // With the last argument true, the missing components "new" and "deeper" are made on the way
    // down, and the descriptor returned is open on the last one.
    const Fd made = open_dir_beneath(dir / "root", "a/new/deeper", true);
    EXPECT_TRUE(made.open());
    EXPECT_TRUE(fs::is_directory(dir / "root/a/new/deeper"));
    struct Case {
        fs::path rel;
        bool create;
        int code;
    };
    // The cases cover a link as the last component, a link in the middle while creating, a climb
    // by "..", and a plain missing name. The climb names directories that exist, so its EPERM is a
    // refusal and not a failed lookup.
    const Case cases[] = {
        {"a/link", false, ENOTDIR},
        {"a/link/sub", true, ENOTDIR},
        {"a/../..", false, EPERM},
        {"a/missing", false, ENOENT},
    };
    for (const Case& c : cases) {
        try {
            open_dir_beneath(dir / "root", c.rel, c.create);
            ADD_FAILURE() << c.rel;
        } catch (const IoError& e) {
            // A link is refused as "not a directory" (O_NOFOLLOW with O_DIRECTORY) or as a loop.
            if (c.code == ENOTDIR) EXPECT_TRUE(e.code() == ENOTDIR || e.code() == ELOOP) << c.rel << e.message();
            else EXPECT_EQ(e.code(), c.code) << c.rel;
        }
    }
    // Had the create case gone through the link, "sub" would have appeared in the link's target.
    EXPECT_FALSE(fs::exists(dir / "elsewhere/sub"));
}

TEST_F(FsutilTest, FailedRenameIsARenameErrorAndRemovesTheTemporary) {
    // A file cannot be renamed over a directory, so writing the temporary succeeds and only the
    // last step fails. That step has its own exception type, which lets a caller tell it from a
    // failed write.
    fs::create_directories(dir / "target.json/inside");
    try {
        write_atomic(dir / "target.json", "x", "json.tmp");
        ADD_FAILURE();
    } catch (const RenameError& e) {
        EXPECT_EQ(e.message(), "Is a directory");
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"target.json"}));
}

TEST_F(FsutilTest, WriteFileCreateExclusiveAndAppend) {
    write_file(dir / "w", "long text");
    // The second text is shorter on purpose: without truncation the file would read "shorttext".
    write_file(dir / "w", "short");
    EXPECT_EQ(testing::read(dir / "w"), "short");

    create_exclusive(dir / "lock", "123\n");
    try {
        create_exclusive(dir / "lock", "456\n");
        ADD_FAILURE();
    } catch (const IoError& e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
    // The refused call must not have truncated or rewritten the existing file.
    EXPECT_EQ(testing::read(dir / "lock"), "123\n");

    append_file(dir / "log.jsonl", "one\n");
    append_file(dir / "log.jsonl", "two\n");
    EXPECT_EQ(testing::read(dir / "log.jsonl"), "one\ntwo\n");
}

/// Makes every write past `bytes` bytes of a file fail with EFBIG while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Going past the limit raises SIGXFSZ, whose default action ends the process. Ignoring it
        // turns the event into a write error, and it must be ignored before the limit drops.
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = old_;
        // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can
        // raise the soft one again in the destructor.
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    // Undoes the constructor in reverse: the limit goes back up before the signal regains its old
    // handler.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    // A copy would restore the saved limit and handler a second time, possibly while another
    // object still relies on the lowered ones.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t old_handler_{};
};

TEST_F(FsutilTest, FailedWritesLeaveNoPartialFile) {
    testing::write(dir / "repos.toml", "old");
    const std::string big(4096, 'x');
    {
        // The first 100 of the 4096 bytes can still reach the disk before a write fails, so there
        // is a partial file to clean up. The block ends the limit before the full-size write
        // further down.
        FileSizeLimit limit(100);
        try {
            write_atomic(dir / "repos.toml", big, "toml.tmp");
            ADD_FAILURE() << "a write past the limit succeeded";
        } catch (const IoError& e) {
            EXPECT_EQ(e.code(), EFBIG);
        }
        try {
            create_exclusive(dir / "operator.toml", big);
            ADD_FAILURE() << "a write past the limit succeeded";
        } catch (const IoError& e) {
            EXPECT_EQ(e.code(), EFBIG);
        }
    }
    // The old file is whole, and neither the temporary nor a truncated new file is left.
    EXPECT_EQ(testing::read(dir / "repos.toml"), "old");
    EXPECT_EQ(entries(), (std::vector<std::string>{"repos.toml"}));
    // Succeeds only if the name is free, so it also shows that the failed attempt left nothing
    // there.
    create_exclusive(dir / "operator.toml", big);
    EXPECT_EQ(testing::read(dir / "operator.toml"), big);
}

// A new file is published whole or not at all, and a temporary it finds is never taken over:
// it may be the only copy of another write.
TEST_F(FsutilTest, CreateAtomicPublishesWholeAndNeverOverwrites) {
    create_atomic(dir / "0001-a.md", "whole task\n", "md.tmp");
    EXPECT_EQ(testing::read(dir / "0001-a.md"), "whole task\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"0001-a.md"});

    try {
        create_atomic(dir / "0001-a.md", "other", "md.tmp");
        ADD_FAILURE() << "an existing file was replaced";
    } catch (const IoError& e) {
        // The existing file is reported like in an exclusive create, although the text goes
        // through a temporary first.
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(testing::read(dir / "0001-a.md"), "whole task\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"0001-a.md"});

    testing::write(dir / "0002-b.md.tmp", "the only copy\n");
    // The target name is free here; the occupied temporary alone makes the call fail.
    EXPECT_THROW(create_atomic(dir / "0002-b.md", "new", "md.tmp"), IoError);
    EXPECT_EQ(testing::read(dir / "0002-b.md.tmp"), "the only copy\n");
    EXPECT_FALSE(fs::exists(dir / "0002-b.md"));
}

/// What can stand where a file is written, each planted by `plant` at a path.
struct Odd {
    // Names the case in failure messages. The directory lock test also compares this text to skip
    // one case, so changing the wording needs a change there.
    const char* what;
    // Expects nothing at the path yet, so callers remove what an earlier round left.
    std::function<void(const fs::path&)> plant;
    bool link;  ///< a link (to a device): refused by a writer that does not follow links too
};

const std::vector<Odd>& odd_things() {
    static const std::vector<Odd> kAll{
        {"a FIFO without a reader", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false},
        {"a directory", [](const fs::path& p) { fs::create_directories(p); }, false},
        {"a socket",
         [](const fs::path& p) {
             // Bound at a short name (a socket's path has a small limit), then moved into place.
             const std::string shortname = "/tmp/tolvo-sock-" + std::to_string(::getpid());
             ::unlink(shortname.c_str());
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strcpy(addr.sun_path, shortname.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(fd);
             // Closing a bound socket does not remove its name from the file system, so the name
             // can still be moved.
             fs::rename(shortname, p);
         },
         false},
        {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, true},
    };
    return kAll;
}

TEST_F(FsutilTest, EveryWriteInPlaceRefusesWhatIsNoRegularFileByItsPathAndNeverWaits) {
    struct Writer {
        const char* name;
        std::function<void(const fs::path&)> write;
    };
    // Each writer is reduced to one call on a path, so all of them meet the same odd things. Linux
    // lets a FIFO be opened with O_RDWR even without a reader, so for open_for_writing the open
    // alone would not fail.
    const Writer writers[] = {
        {"append_file", [](const fs::path& p) { append_file(p, "line\n"); }},
        {"append_capped", [](const fs::path& p) { append_capped(p, "line\n", 1 << 20, "full\n"); }},
        {"write_file", [](const fs::path& p) { write_file(p, "text"); }},
        {"write_executable", [](const fs::path& p) { write_executable(p, "#!/bin/sh\n"); }},
        {"open_for_writing", [](const fs::path& p) { open_for_writing(p, O_RDWR | O_CREAT); }},
    };
    for (const Writer& w : writers) {
        for (const Odd& odd : odd_things()) {
            const fs::path file = dir / "f";
            // remove_all clears whatever the last round planted, including a directory, and
            // removes a link without touching the device behind it.
            fs::remove_all(file);
            odd.plant(file);
            const auto before = fs::symlink_status(file).type();
            EXPECT_EQ(testing::message_of([&] { w.write(file); }), file.string() + " is not a regular file")
                << w.name << " on " << odd.what;
            // Compared without following links: a writer that replaced the odd thing by a regular
            // file would show up here.
            EXPECT_EQ(fs::symlink_status(file).type(), before) << w.name << " on " << odd.what;
        }
        // A FIFO with a reader opens at once: what was opened is looked at, and refused.
        const fs::path fifo = dir / "read-fifo";
        fs::remove_all(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        // O_NONBLOCK lets the reading end open at once although nobody writes yet.
        const Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader.open());
        EXPECT_EQ(testing::message_of([&] { w.write(fifo); }), fifo.string() + " is not a regular file") << w.name;
        char byte;
        // Without data the read gives 0 when no writer is open, or -1 when one still is. A result
        // of 1 would mean that text went through before the refusal.
        EXPECT_LE(::read(reader.get(), &byte, 1), 0) << w.name << " wrote into the FIFO";
    }
    // A regular file is written as ever, and an absent one made.
    append_file(dir / "new.txt", "one\n");
    write_file(dir / "other.txt", "two");
    EXPECT_EQ(testing::read(dir / "new.txt"), "one\n");
    EXPECT_EQ(testing::read(dir / "other.txt"), "two");
}

TEST_F(FsutilTest, AWholeFileReplacementPutsTheNewFileInAFifosPlaceWithoutOpeningIt) {
    const fs::path target = dir / "state.json";
    ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
    // Nobody holds the other end of the FIFO, so an ordinary blocking open of the target would
    // hang the test. The rename replaces the name and needs no such open.
    write_atomic(target, "{}", "json.tmp");
    EXPECT_EQ(testing::read(target), "{}");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
}

TEST_F(FsutilTest, ALockThatIsNoRegularFileOrNoDirectoryIsRefusedUnderItsPath) {
    const fs::path file = dir / "repos.toml";
    const fs::path lock = dir / "repos.toml.lock";
    for (const Odd& odd : odd_things()) {
        fs::remove_all(lock);
        odd.plant(lock);
        // The lock is taken on a sibling named after the file plus ".lock", and the error names
        // that sibling, not the data file.
        EXPECT_EQ(testing::message_of([&] { Lock::file(file); }), "locking " + lock.string() + ": not a regular file")
            << odd.what;
    }
    const fs::path tasks = dir / "tasks";
    for (const Odd& odd : odd_things()) {
        if (std::string_view(odd.what) == "a directory") continue;  // the lock itself
        fs::remove_all(tasks);
        // Here the path itself is what gets locked, so a FIFO, a socket or a link to a device in
        // its place must be refused.
        odd.plant(tasks);
        EXPECT_EQ(testing::message_of([&] { Lock::directory(tasks); }),
                  "locking " + tasks.string() + ": not a directory")
            << odd.what;
    }
}

TEST_F(FsutilTest, LocksExcludeOtherHoldersAndNestInOneThread) {
    const fs::path file = dir / "repos.toml";
    // Another open file description, as another process would hold.
    const auto other_can_lock = [](const fs::path& p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << p;
        // flock belongs to the open file description, so this separate open conflicts with a held
        // lock even inside one process. LOCK_NB makes the probe return instead of waiting, and
        // closing the descriptor drops a lock it did get.
        const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return got;
    };
    // Held in an optional so that it can be released by reset() in the middle of the test.
    std::optional<Lock> outer(Lock::file(file));
    EXPECT_FALSE(other_can_lock(dir / "repos.toml.lock"));
    {
        // A second flock through a new description would block against the thread's own lock, so
        // nesting works only if the holder is recognised.
        const Lock inner = Lock::file(file);  // the same thread again: no self-deadlock
    }
    EXPECT_FALSE(other_can_lock(dir / "repos.toml.lock"));  // the outer hold stands

    std::atomic<bool> entered{false};
    std::jthread waiter([&] {
        const Lock second = Lock::file(file);
        entered = true;
    });
    // Gives the waiter time to reach the lock. A slow start cannot fail the check below; it only
    // makes it less telling.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered) << "another thread entered while the lock was held";
    // Must come before the join: the waiter cannot finish while this hold stands.
    outer.reset();
    waiter.join();
    EXPECT_TRUE(entered);
    // The probe opens without O_CREAT, so this also shows that the lock file remains after
    // release.
    EXPECT_TRUE(other_can_lock(dir / "repos.toml.lock"));
    EXPECT_FALSE(fs::exists(file));  // the data file itself is never touched

    const fs::path sub = dir / "tasks";
    fs::create_directories(sub);
    {
        const Lock held = Lock::directory(sub);
        EXPECT_FALSE(other_can_lock(sub));
    }
    EXPECT_TRUE(other_can_lock(sub));
    // A directory lock leaves no lock file inside the directory.
    EXPECT_TRUE(fs::is_empty(sub));
}

}  // namespace
}  // namespace tolvo::fsutil
