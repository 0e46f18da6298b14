// The push's pack against git's own: the versions of a file travel as deltas, stored entries
// are reused, thin packs build on what the remote holds, large files pass whole, damaged
// local objects stop the pack, and git reads every pack it is given.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "git/handle.hpp"
#include "git/oid.hpp"
#include "git/push.hpp"
#include "git/push_pack.hpp"
#include "git/repo.hpp"
#include "git_fixture.hpp"
#include "support/run_tolvo.hpp"

namespace tolvo::testing {
namespace {

namespace fs = std::filesystem;
using git::Oid;
using namespace git::push;

/// `text` with a few of its lines rewritten and one line added, as the seed chooses.
std::string edited(const std::string& text, unsigned seed) {
    std::mt19937 rnd(seed);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (int k = 0; k < 4; ++k) lines[rnd() % lines.size()] = "changed " + std::to_string(rnd());
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(rnd() % lines.size()), "added line");
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

/// Random bytes, which no compression shrinks.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 rnd(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rnd() & 0xff);
    return out;
}

/// How many of verify-pack's object lines name a base (deltas).
std::size_t delta_count(const std::string& verified, const SendList& list) {
    std::size_t n = 0;
    for (const Oid& id : list.ids) n += testing::verify_pack_fields(verified, id.hex()).size() == 7 ? 1 : 0;
    return n;
}

/// One commit of a history: the files it writes, each (path, content).
using Files = std::vector<std::pair<std::string, std::string>>;

/// A repository at `dir` whose main holds `commits` in order, its objects loose as commits made
/// one by one leave them (through one fast-import: far quicker than a commit each).
/// Returns the commits' ids, oldest first.
std::vector<std::string> loose_history(const fs::path& dir, const std::vector<Files>& commits) {
    std::string stream;
    for (std::size_t c = 0; c < commits.size(); ++c) {
        stream += "commit refs/heads/main\ncommitter Test Person <test@example.com> " + std::to_string(1700000000 + c) +
                  " +0000\ndata 7\nchange\n";
        for (const auto& [path, content] : commits[c]) {
            stream += "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
        }
    }
    init_repo(dir);
    child::Spec import;
    // Below this many objects fast-import writes loose objects instead of a pack.
    import.argv = {"git", "-C", dir.string(), "-c", "fastimport.unpackLimit=1000000", "fast-import", "--quiet"};
    import.stdin_bytes = stream;
    EXPECT_TRUE(child::run(import).exit.success());
    std::vector<std::string> tips;
    std::istringstream listed(git(dir, {"rev-list", "--reverse", "main"}));
    for (std::string id; listed >> id;) tips.push_back(id);
    return tips;
}

/// Writes the pack of `list` from `repo` to `dir`/out.pack; fails the test unless `git
/// index-pack` reads it alone (strictly, links included, when the list holds everything its
/// objects name) and finds every listed object in it. Returns its size.
std::size_t checked_pack(const fs::path& repo_dir, const fs::path& dir, const SendList& list,
                         const PackOptions& options, bool complete) {
    git::Repository repo = git::open(repo_dir);
    std::string bytes;
    write_pack(
        repo.get(), list, [&](std::string_view b) { bytes += b; }, options);
    write(dir / "out.pack", bytes);
    fs::remove(dir / "out.idx");
    std::vector<std::string> args{"index-pack", "-o", (dir / "out.idx").string(), (dir / "out.pack").string()};
    if (complete) args.insert(args.begin() + 1, "--strict");
    auto indexed = git_result(dir, args);
    EXPECT_TRUE(indexed.exit.success()) << indexed.err;
    // A delta that rebuilt the wrong bytes would show as an object of another id.
    const std::string verified = git(dir, {"verify-pack", "-v", (dir / "out.idx").string()});
    for (const Oid& id : list.ids)
        EXPECT_FALSE(testing::verify_pack_fields(verified, id.hex()).empty()) << id.hex() << "\n" << verified;
    return bytes.size();
}

/// The size of the pack git itself makes in `dir` of what `tip` adds to `have` (empty:
/// everything), thin when asked.
std::size_t git_pack_size_of(const fs::path& dir, const std::string& tip, const std::string& have, bool thin) {
    child::Spec pack;
    pack.argv = {"git", "-C", dir.string(), "pack-objects", "--revs", "--stdout", "-q"};
    if (thin) pack.argv.emplace_back("--thin");
    pack.stdin_bytes = tip + "\n" + (have.empty() ? "" : "^" + have + "\n");
    const child::Output out = child::run(pack);
    EXPECT_TRUE(out.exit.success()) << out.err;
    return out.out.size();
}

using PushPackDelta = GitTest;

TEST_F(PushPackDelta, NewDeltasOfEveryShapeRebuildTheirObjects) {
    git::init();
    const std::string text = text_of(20000, 7);
    const std::string bin = noise(20000, 8);
    std::string run(30000, 'r');
    std::string run_edited = run;
    run_edited.replace(15000, 4, "EDIT");
    std::string swapped = bin.substr(10000) + bin.substr(0, 10000);
    const std::vector<std::string> tips = loose_history(tmp / "local",
                                                        {
                                                            {{"append.txt", text},
                                                             {"prepend.txt", text},
                                                             {"middle.txt", text},
                                                             {"cut.txt", text},
                                                             {"run.txt", run},
                                                             {"noise.bin", bin},
                                                             {"tiny.txt", "small\n"}},
                                                            {{"append.txt", text + "one more line\n"},
                                                             {"prepend.txt", "a first line\n" + text},
                                                             {"middle.txt", edited(text, 9)},
                                                             {"cut.txt", text.substr(0, 5000) + text.substr(12000)},
                                                             {"run.txt", run_edited},
                                                             {"noise.bin", swapped},
                                                             {"tiny.txt", "smaller\n"}},
                                                        });
    git::Repository repo = git::open(tmp / "local");
    const SendList list = objects_to_send(repo.get(), {*Oid::parse(tips.back())}, {});
    const std::size_t size = checked_pack(tmp / "local", tmp.path(), list, {}, true);
    const std::string verified = git(tmp.path(), {"verify-pack", "-v", (tmp / "out.idx").string()});
    // Each file's second version is a delta of its first, the tiny one aside.
    EXPECT_GE(delta_count(verified, list), 6u) << verified;
    // About one copy of each file, not two.
    EXPECT_LT(size, text.size() + bin.size() + 12000) << verified;
}

class PushPackSize : public GitTest {
protected:
    void SetUp() override {
        git::init();
        std::vector<Files> versions;
        std::string text = text_of(16 * 1024, 1);
        for (unsigned v = 0; v < 31; ++v) {
            versions.push_back({{"data/file.txt", text}});
            text = edited(text, v + 100);
        }
        tips = loose_history(local(), versions);
        ASSERT_EQ(tips.size(), 31u);
        ASSERT_NE(git(local(), {"count-objects", "-v"}).find("in-pack: 0\n"), std::string::npos);
    }

    fs::path local() const { return tmp / "local"; }

    /// The pack of `list` in out.pack, checked by git (see `checked_pack`); returns its size.
    std::size_t pack_of(const SendList& list, const PackOptions& options = {}, bool complete = true) {
        return checked_pack(local(), tmp.path(), list, options, complete);
    }

    std::string verified() { return git(tmp.path(), {"verify-pack", "-v", (tmp / "out.idx").string()}); }

    std::size_t git_pack_size(const std::string& tip, const std::string& have = "", bool thin = false) {
        return git_pack_size_of(local(), tip, have, thin);
    }

    std::vector<std::string> tips;
};

TEST_F(PushPackSize, AFileInThirtyOneVersionsIsNoLargerThanGitsPack) {
    struct Case {
        const char* store;
        std::vector<std::string> prepare;  // git's arguments, run in the repository first
    };
    for (const Case& c : std::vector<Case>{
             {"loose objects (the deltas are searched)", {}},
             {"one pack, as a clone has it (its deltas are copied)", {"repack", "-a", "-d", "-f", "-q"}},
         }) {
        if (!c.prepare.empty()) git(local(), c.prepare);
        git::Repository repo = git::open(local());
        const SendList list = objects_to_send(repo.get(), {*Oid::parse(tips.back())}, {});
        ASSERT_EQ(list.ids.size(), 31u * 4) << c.store;  // commit, root tree, data/ and the file
        const std::size_t ours = pack_of(list);
        const std::size_t theirs = git_pack_size(tips.back());
        EXPECT_LE(ours * 10, theirs * 12) << c.store << ": " << ours << " bytes against git's " << theirs;
        const std::string v = verified();
        // Every version of the file but one or two is a delta.
        EXPECT_GE(delta_count(v, list), 29u) << c.store << "\n" << v;
    }
}

TEST_F(PushPackDelta, ATwoLineEditOfALargeFileIsADeltaOfTheRemotesVersion) {
    // 17 MiB of numbered lines, two of them edited, loose as `git commit` leaves them: against
    // a remote that holds the first version, the edit is what travels, not the file.
    git::init();
    std::string text;
    text.reserve((17u << 20) + 64);
    char line[64];
    for (int n = 0; text.size() < (17u << 20); ++n) {
        text.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "line %d of a large file\n", n)));
    }
    const fs::path local = tmp / "local";
    init_repo(local);
    std::vector<std::string> tips{commit_file(local, "big.txt", text)};
    text.replace(1000, 6, "EDIT 1");
    text.replace(15u << 20, 6, "EDIT 2");
    tips.push_back(commit_file(local, "big.txt", text));
    ASSERT_NE(git(local, {"count-objects", "-v"}).find("in-pack: 0\n"), std::string::npos);
    git::Repository repo = git::open(local);
    const SendList list = objects_to_send(repo.get(), {*Oid::parse(tips[1])},
                                          {{"refs/heads/main", *Oid::parse(tips[0])}});
    ASSERT_EQ(list.ids.size(), 3u);  // the commit, its tree, the file
    std::string bytes;
    write_pack(repo.get(), list, [&](std::string_view b) { bytes += b; }, {true, true});
    EXPECT_LT(bytes.size(), 2048u);
    // Completed from the first version, as the remote completes it, the pack rebuilds the new
    // one: index-pack names each object by the id of what it rebuilt.
    child::Spec fix;
    fix.argv = {"git", "-C", local.string(), "index-pack", "--strict", "--fix-thin", "--stdin"};
    fix.stdin_bytes = bytes;
    const child::Output fixed = child::run(fix);
    ASSERT_TRUE(fixed.exit.success()) << fixed.err;
    const std::string pack = fixed.out.substr(fixed.out.find('\t') + 1, 40);
    const std::string verified = git(local, {"verify-pack", "-v",
                                             (local / ".git/objects/pack" / ("pack-" + pack + ".idx")).string()});
    EXPECT_EQ(testing::verify_pack_fields(verified, rev(local, tips[1] + ":big.txt")).size(), 7u) << verified;
}

TEST_F(PushPackDelta, ThinPacksBuildOnWhatTheRemoteHolds) {
    git::init();
    const std::string text = text_of(30000, 12);
    struct Case {
        const char* name;
        std::string next;  // the new version of the file the remote has
    };
    for (const Case& c : std::vector<Case>{
             {"grown", text.substr(0, 15000) + text_of(3000, 13) + text.substr(15000)},
             {"shrunk", text.substr(0, 10000) + text.substr(14000)},
             {"edited", edited(text, 14)},
         }) {
        const fs::path dir = tmp / c.name;
        fs::create_directories(dir);
        const std::vector<std::string> tips = loose_history(dir / "local",
                                                            {{{"data/file.txt", text}}, {{"data/file.txt", c.next}}});
        // The remote has the first version, and sends it as a known id.
        git::Repository repo = git::open(dir / "local");
        const SendList list = objects_to_send(repo.get(), {*Oid::parse(tips[1])},
                                              {{"refs/heads/main", *Oid::parse(tips[0])}});
        ASSERT_EQ(list.ids.size(), 4u) << c.name;
        const std::size_t whole = checked_pack(dir / "local", dir, list, {false, true}, false);

        std::string bytes;
        write_pack(repo.get(), list, [&](std::string_view b) { bytes += b; }, {true, true});
        // Alone the thin pack cannot be read; the remote completes it from its own objects.
        write(dir / "thin.pack", bytes);
        EXPECT_FALSE(git_result(dir, {"index-pack", "--strict", (dir / "thin.pack").string()}).exit.success());
        git(dir, {"init", "-q", "--bare", "remote.git"});
        git(dir / "local", {"push", "-q", (dir / "remote.git").string(), tips[0] + ":refs/heads/main"});
        child::Spec fix;
        fix.argv = {"git", "-C", (dir / "remote.git").string(), "index-pack", "--strict", "--fix-thin", "--stdin"};
        fix.stdin_bytes = bytes;
        const child::Output fixed = child::run(fix);
        EXPECT_TRUE(fixed.exit.success()) << c.name << ": " << fixed.err;
        EXPECT_EQ(rev(dir / "remote.git", tips[1] + ":data/file.txt"), rev(dir / "local", tips[1] + ":data/file.txt"));
        // The changes, where the whole file is several times more.
        EXPECT_LT(bytes.size() * 4, whole)
            << c.name << ": " << bytes.size() << " bytes thin, " << whole << " self-contained";
        EXPECT_LE(bytes.size() * 10, git_pack_size_of(dir / "local", tips[1], tips[0], true) * 12) << c.name;
    }
}

TEST_F(PushPackSize, WithoutOffsetDeltasBasesAreNamedById) {
    git::Repository repo = git::open(local());
    const SendList list = objects_to_send(repo.get(), {*Oid::parse(tips.back())}, {});
    const std::size_t ofs = pack_of(list, {false, true});
    const std::size_t deltas = delta_count(verified(), list);
    const std::size_t ref = pack_of(list, {false, false});
    ASSERT_GT(deltas, 0u);
    EXPECT_EQ(delta_count(verified(), list), deltas);
    // A base's 20-byte id in place of an offset of one to three bytes, in every delta.
    EXPECT_GE(ref - ofs, deltas * 17) << ofs << " with offsets, " << ref << " with ids";
}

class PushPackStore : public GitTest {
protected:
    void SetUp() override {
        git::init();
        init_repo(local());
    }

    fs::path local() const { return tmp / "local"; }

    /// Writes the pack of everything `tip` reaches; returns `git verify-pack -v`'s output, or
    /// the error's message prefixed "error: ".
    std::string pack_everything(const std::string& tip, const PackOptions& options = {}) {
        git::Repository repo = git::open(local());
        std::string bytes;
        const std::string error = message_of([&] {
            const SendList list = objects_to_send(repo.get(), {*Oid::parse(tip)}, {});
            write_pack(
                repo.get(), list, [&](std::string_view b) { bytes += b; }, options);
        });
        if (error != "(no error)") return "error: " + error;
        write(tmp / "out.pack", bytes);
        git(tmp.path(), {"index-pack", "--strict", "-o", (tmp / "out.idx").string(), (tmp / "out.pack").string()});
        return git(tmp.path(), {"verify-pack", "-v", (tmp / "out.idx").string()});
    }
};

TEST_F(PushPackStore, FilesLargerThanTheSearchTakesGoOutWholeAndIntact) {
    // 17 MiB in two versions, with the search bound at 16 MiB: past what is held in memory for
    // a delta, so streamed whole when loose; packed by git as a delta, which is copied as it is.
    PackOptions bound;
    bound.delta_max_size = 16u << 20;
    std::string big;
    for (int line = 0; big.size() < (17u << 20); ++line) big += "line " + std::to_string(line) + " of a large file\n";
    const std::string first = commit_file(local(), "big.txt", big);
    big.replace(1000, 5, "EDIT!");
    const std::string second = commit_file(local(), "big.txt", big);
    const std::string blobs[] = {rev(local(), first + ":big.txt"), rev(local(), second + ":big.txt")};

    std::string loose = pack_everything(second, bound);
    for (const std::string& blob : blobs) {
        EXPECT_EQ(testing::verify_pack_fields(loose, blob).size(), 5u) << loose;  // whole: no depth, no base
    }
    git(local(), {"gc", "-q"});
    std::string packed = pack_everything(second, bound);
    // git stored one as a delta of the other; both travel, so that delta is kept.
    EXPECT_EQ(testing::verify_pack_fields(packed, blobs[0]).size() +
                  testing::verify_pack_fields(packed, blobs[1]).size(),
              5u + 7u)
        << packed;
}

TEST_F(PushPackStore, AStoredDeltaPastTheBoundWhoseBaseStaysBehindGoesWholeAndIntact) {
    // A file of 1 MiB on main and a longer version of it on another branch: git stores the
    // shorter as a delta of the longer. With the bound at 256 KiB, main's version goes alone,
    // whole, rebuilt from the stored delta piece by piece; through libgit2 it would be held
    // whole along with its base.
    PackOptions bound;
    bound.delta_max_size = 256u << 10;
    const std::string text = text_of(1u << 20, 31);
    const std::string tip = commit_file(local(), "big.txt", text);
    git(local(), {"checkout", "-q", "--orphan", "other"});
    commit_file(local(), "big.txt", text + text_of(300000, 32));
    git(local(), {"checkout", "-q", "main"});
    git(local(), {"repack", "-a", "-d", "-q"});
    const std::string blob = rev(local(), tip + ":big.txt");
    std::string stored;
    for (const auto& entry : fs::directory_iterator(local() / ".git/objects/pack")) {
        if (entry.path().extension() == ".idx") stored += git(tmp.path(), {"verify-pack", "-v", entry.path().string()});
    }
    ASSERT_EQ(testing::verify_pack_fields(stored, blob).size(), 7u) << stored;

    const std::string sent = pack_everything(tip, bound);
    // index-pack named it by what it rebuilt: the blob, whole (no depth, no base).
    EXPECT_EQ(testing::verify_pack_fields(sent, blob).size(), 5u) << sent;
    // Within the bound, the same object is searched and goes as a delta of nothing sent: whole.
    EXPECT_EQ(testing::verify_pack_fields(pack_everything(tip), blob).size(), 5u);
}

TEST_F(PushPackStore, DamagedLocalObjectsStopThePack) {
    write(local() / "noise.bin", noise(3u << 20, 5));
    const std::string tip = commit_file(local(), "small.txt", text_of(2000, 6));
    const std::string blob = rev(local(), tip + ":noise.bin");
    const std::string small = rev(local(), tip + ":small.txt");
    const fs::path loose = local() / ".git/objects" / blob.substr(0, 2) / blob.substr(2);

    // A loose file cut short.
    std::string bytes = read(loose);
    fs::permissions(loose, fs::perms::owner_read | fs::perms::owner_write);
    write(loose, bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ(pack_everything(tip), "error: " + loose.string() + " is damaged: it ends early");
    write(loose, bytes);

    // A stored entry with one byte changed: its checksum in the index no longer agrees. Large
    // (copied in pieces) and small (checked before anything is sent) entries alike.
    git(local(), {"gc", "-q"});
    fs::path pack;
    for (const auto& entry : fs::directory_iterator(local() / ".git/objects/pack")) {
        if (entry.path().extension() == ".pack") pack = entry.path();
    }
    fs::path idx = pack;
    idx.replace_extension(".idx");
    const std::string stored = git(tmp.path(), {"verify-pack", "-v", idx.string()});
    for (const std::string& id : {blob, small}) {
        std::vector<std::string> f = testing::verify_pack_fields(stored, id);
        ASSERT_GE(f.size(), 5u) << stored;
        const std::size_t at = std::stoul(f[4]) + std::stoul(f[3]) - 3;
        std::string whole = read(pack);
        fs::permissions(pack, fs::perms::owner_read | fs::perms::owner_write);
        whole[at] = static_cast<char>(whole[at] ^ 0x55);
        write(pack, whole);
        EXPECT_EQ(pack_everything(tip), "error: " + pack.string() + " is damaged at the entry of " + id +
                                            " (`git fsck` in the repository tells more)");
        whole[at] = static_cast<char>(whole[at] ^ 0x55);
        write(pack, whole);
    }
    EXPECT_EQ(pack_everything(tip).rfind("error: ", 0), std::string::npos);
}

// ---- on the wire, beside `git push` ----------------------------------------------------------

TEST_F(PushPackSize, APushSendsNoMoreThanGitPushDoes) {
    // Both sides push through the stand-in ssh, which records every byte sent: first 30
    // versions to an empty remote, then the last one to the remote that has the rest (a thin
    // pack, completed by the real git-receive-pack).
    for (const char* name : {"ours.git", "git.git"}) git(tmp.path(), {"init", "-q", "--bare", name});
    ScopedEnv path("PATH", path_with_first(fakes_dir()));
    for (const std::string& tip : {tips[29], tips[30]}) {
        std::uintmax_t sent[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            const fs::path remote = tmp / (side == 0 ? "ours.git" : "git.git");
            const fs::path log = tmp / (side == 0 ? "ours.wire" : "git.wire");
            fs::remove(log);
            ScopedEnv wire("TOLVO_FAKE_SSH_STDIN", log.string());
            if (side == 0) {
                git::Repository repo = git::open(local());
                auto outcomes = git::push::push(repo.get(), "example.invalid:" + remote.string(),
                                                {{"refs/heads/main", *Oid::parse(tip), Lease::none()}});
                EXPECT_EQ(outcome_lines(outcomes), "refs/heads/main: updated");
            } else {
                git(local(), {"push", "-q", "example.invalid:" + remote.string(), tip + ":refs/heads/main"});
            }
            sent[side] = fs::file_size(log);
            EXPECT_EQ(rev(remote, "refs/heads/main"), tip);
            auto fsck = git_result(remote, {"fsck", "--strict", "--no-dangling"});
            EXPECT_TRUE(fsck.exit.success()) << fsck.out << fsck.err;
        }
        EXPECT_LE(sent[0] * 10, sent[1] * 12) << sent[0] << " bytes sent, git push sent " << sent[1];
    }
}

}  // namespace
}  // namespace tolvo::testing
