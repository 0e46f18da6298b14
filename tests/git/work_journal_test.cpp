/*
 * Checks the journal as text and as a file with an owner. `journal_text` and `parse_journal` must
 * be inverses, and damaged text must parse to nothing. On disk, `start_journal` writes a record
 * and returns a handle whose flock marks the writer as alive; `find_journal` reports the record as
 * busy while that lock is held and hands it over once the lock is gone. The record stays on disk
 * until a holder calls `remove`.
 */
#include "git/work_journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "git/work_fixture.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
namespace work = git::work;
using testing::hex_oid;

// Forty hex digits make a full SHA-1 id, which `hex_oid` needs because it dereferences the parse
// result unchecked.
const std::string kOld(40, 'a');
const std::string kNew(40, 'b');

// The pid of 42 shows up in the text tests; `start_journal` puts the calling process's pid in its
// place.
work::Journal sample() { return work::Journal{"feature/x", hex_oid(kOld), hex_oid(kNew), "tolvo: merge tolvo", 42}; }

TEST(WorkJournal, TextRoundTripsAndAnythingElseIsNoRecord) {
    const work::Journal j = sample();
    EXPECT_EQ(work::journal_text(j), "tolvo-advance 1\npid 42\nbranch feature/x\nold " + kOld + "\nnew " + kNew +
                                         "\nmessage tolvo: merge tolvo\n");
    EXPECT_EQ(work::parse_journal(work::journal_text(j)), j);
    // The two harder cases for a line-based format: a branch with no old commit, and a message
    // that itself contains a newline.
    work::Journal unborn = j;
    unborn.old_commit.reset();
    unborn.message = "two\nlines";
    EXPECT_EQ(work::parse_journal(work::journal_text(unborn)), unborn);

    const std::string good = work::journal_text(j);
    // Swaps the first occurrence of `from` and leaves the rest intact, so a rejection can be
    // traced to that one field. `from` must occur in the text, or `replace` throws.
    const auto broken = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The header line is 16 characters with its newline, so `substr(16)` keeps everything after it
    // and just the version differs. The last two cases are cut short: one lacks the final newline,
    // the other the whole message line.
    for (const std::string& text :
         {std::string(), std::string("tolvo-advance 2\n") + good.substr(16), broken("pid 42", "pid x"),
          broken("pid 42", "pid -1"), broken("branch feature/x", "branch "), broken("old " + kOld, "old 123"),
          broken("new " + kNew, "new "), broken("message", "note"), good.substr(0, good.size() - 1),
          good.substr(0, good.find("message"))}) {
        EXPECT_EQ(work::parse_journal(text), std::nullopt) << text;
    }
}

TEST(WorkJournal, OneRecordAtATimeHeldByItsWriterAndTakenOverWhenItIsGone) {
    testing::TempDir tmp;
    const fs::path dir = tmp.path();
    std::optional<work::HeldJournal> held = work::start_journal(dir, sample());
    ASSERT_TRUE(held);
    EXPECT_EQ(held->journal().pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(work::start_journal(dir, sample()));  // one is there

    // Held by its writer: another looker finds it busy and leaves it.
    work::FoundJournal found = work::find_journal(dir);
    // A flock belongs to the open file, not to the process, so a second open in this same process
    // meets the lock just as another process would. The pid can still be read while the record is
    // busy.
    EXPECT_TRUE(found.busy);
    EXPECT_EQ(found.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(found.held);

    // A temporary nobody holds is swept; one a writer holds (a record on its way) stays.
    testing::write(work::journal_temp(dir, "file"), "half");
    const fs::path publishing = work::journal_temp(dir, "journal-1-1");
    testing::write(publishing, "on its way");
    const int fd = ::open(publishing.c_str(), O_RDONLY | O_CLOEXEC);
    // The lock is taken without waiting, so a conflict fails the test instead of hanging it.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    work::sweep_temps(dir);
    EXPECT_FALSE(fs::exists(work::journal_temp(dir, "file")));
    EXPECT_TRUE(fs::exists(publishing));
    EXPECT_TRUE(fs::exists(dir / std::string(work::kJournalName)));
    ::close(fd);

    // Its writer gone (the flock dropped with it), the next looker takes it over.
    held.reset();
    // Dropping the handle released the lock but left the file, otherwise there would be nothing to
    // take over.
    found = work::find_journal(dir);
    ASSERT_TRUE(found.held);
    work::Journal expected = sample();
    expected.pid = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(found.held->journal(), expected);
    EXPECT_EQ(work::parse_journal(testing::read(dir / std::string(work::kJournalName))), expected);
    found.held->remove();
    EXPECT_FALSE(fs::exists(dir / std::string(work::kJournalName)));
    EXPECT_FALSE(work::find_journal(dir).held);
}

}  // namespace
}  // namespace tolvo
