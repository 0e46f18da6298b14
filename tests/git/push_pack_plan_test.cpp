// The pack's plan against remotes that index every pack they receive (receive.unpackLimit=1,
// as a forge does for any push of a hundred objects or more): generated histories of every
// shape pushed onto a remote that holds a part of them, each plan checked for bases the remote
// can resolve and each remote checked by `git fsck`; the copy of a file the remote holds
// beside an edit of it, pushed over git://, HTTP and ssh; and a pack the remote refuses part
// way, whose error is the remote's own words.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "git/handle.hpp"
#include "git/oid.hpp"
#include "git/push.hpp"
#include "git/push_pack.hpp"
#include "git/push_pack_plan.hpp"
#include "git/push_pack_store.hpp"
#include "git/repo.hpp"
#include "git/setup.hpp"
#include "git_fixture.hpp"
#include "support/servers.hpp"

namespace tolvo::testing {
namespace {

namespace fs = std::filesystem;
using git::Oid;
using namespace git::push;

/// The objects a repository holds, as ids in hexadecimal.
std::set<std::string> objects_in(const fs::path& repo) {
    std::istringstream in(git(repo, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname)", "--unordered"}));
    std::set<std::string> out;
    for (std::string id; in >> id;) out.insert(id);
    return out;
}

/// Fails the test unless every delta of `plan` names another entry of the pack or an object
/// the remote holds (`remote_has`) that is not being sent, and every chain of bases ends.
void expect_resolvable(const PackPlan& plan, const SendList& list, const std::set<std::string>& remote_has,
                       const std::string& label) {
    const auto n = static_cast<std::uint32_t>(list.ids.size());
    const std::set<Oid> listed(list.ids.begin(), list.ids.end());
    ASSERT_EQ(listed.size(), list.ids.size()) << label << ": an object listed twice";
    ASSERT_EQ(plan.entries.size(), list.ids.size()) << label;
    auto is_delta = [&](std::uint32_t i) {
        return plan.entries[i].form == Form::Delta || plan.entries[i].form == Form::CopyDelta;
    };
    for (std::uint32_t i = 0; i < n; ++i) {
        const PlannedEntry& e = plan.entries[i];
        if (!is_delta(i)) continue;
        if (e.base != kNoBase) {
            EXPECT_LT(e.base, n) << label;
            EXPECT_NE(e.base, i) << label << ": " << list.ids[i].hex() << " is its own base";
            EXPECT_EQ(e.thin, kNoBase) << label;
        } else {
            ASSERT_LT(e.thin, plan.thin_ids.size()) << label;
            const Oid& base = plan.thin_ids[e.thin];
            EXPECT_FALSE(listed.contains(base)) << label << ": " << list.ids[i].hex() << " builds on " << base.hex()
                                                << " as the remote's, which is being sent";
            EXPECT_TRUE(remote_has.contains(base.hex())) << label << ": the remote lacks the base " << base.hex();
        }
        std::uint32_t k = i;
        std::uint32_t steps = 0;
        while (k < n && is_delta(k) && steps <= n) {
            k = plan.entries[k].base;
            ++steps;
        }
        EXPECT_LE(steps, n) << label << ": the bases of " << list.ids[i].hex() << " go round in a loop";
    }
}

/// A bare repository at `dir` that indexes every pack it receives and takes pushes over every
/// transport the tests serve.
void indexing_remote(const fs::path& dir) {
    git(dir.parent_path(), {"init", "-q", "--bare", "-b", "main", dir.string()});
    git(dir, {"config", "receive.unpackLimit", "1"});
    git(dir, {"config", "daemon.receivepack", "true"});
    git(dir, {"config", "http.receivepack", "true"});
}

void expect_fsck_clean(const fs::path& remote, const std::string& label) {
    // The commit-graph and multi-pack-index checks would start two more programs and check
    // files no push writes.
    const auto fsck = git_result(remote, {"-c", "core.commitGraph=false", "-c", "core.multiPackIndex=false", "fsck",
                                          "--full", "--strict", "--no-dangling"});
    EXPECT_TRUE(fsck.exit.success()) << label << ": " << fsck.out << fsck.err;
}

// ---- generated histories --------------------------------------------------------------------

/// A file of a generated history: its mode as fast-import writes it and its content (a link's
/// target, a gitlink's commit id).
struct FileEntry {
    std::string mode;
    std::string content;
};
using FileTree = std::map<std::string, FileEntry>;

/// One history: its commits as trees, each whole, and how its objects are stored.
class History {
public:
    explicit History(unsigned seed) : rnd_(seed) {}

    /// Commits of random changes: new files, copies of files (the remote holds many of them at
    /// other paths), renames, edits, reverts to older content, whole directories copied,
    /// deletions, symlinks, gitlinks, executables and, now and then, an empty tree.
    std::vector<FileTree> commits(std::size_t count) {
        std::vector<FileTree> out;
        FileTree tree;
        for (int k = 0; k < 3; ++k) tree[fresh_path()] = text_entry();
        out.push_back(tree);
        while (out.size() < count) {
            const int changes = 1 + static_cast<int>(rnd_() % 5);
            for (int c = 0; c < changes; ++c) change(tree, out);
            out.push_back(tree);
        }
        return out;
    }

private:
    std::string fresh_path() {
        static const char* const dirs[] = {"", "", "src/", "src/sub/", "docs/", "lib/"};
        static const char* const names[] = {"a", "b", "3", "I", "S", "V", "main", "notes", "x"};
        static const char* const ext[] = {".txt", ".c", ".bin", ""};
        return std::string(dirs[rnd_() % 6]) + names[rnd_() % 9] + std::to_string(rnd_() % 7) + ext[rnd_() % 4];
    }

    FileEntry text_entry() {
        const std::size_t size = rnd_() % 4 == 0 ? rnd_() % 60 : 100 + rnd_() % 6000;
        std::string content = text_of(size, static_cast<unsigned>(rnd_()));
        seen_.push_back(content);
        return {"100644", content};
    }

    std::string pick(const FileTree& tree) {
        auto it = tree.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rnd_() % tree.size()));
        return it->first;
    }

    void change(FileTree& tree, const std::vector<FileTree>& before) {
        const unsigned op = rnd_() % 14;
        if (tree.empty() || op < 2) {
            tree[fresh_path()] = text_entry();
            return;
        }
        const std::string path = pick(tree);
        switch (op) {
        case 2:
        case 3:
        case 4: {
            // A copy, often several, and an edit of the original: the copies are what the remote
            // holds under the original's path.
            const int copies = 1 + static_cast<int>(rnd_() % 5);
            for (int k = 0; k < copies; ++k) tree[fresh_path()] = tree[path];
            if (rnd_() % 2 == 0) break;
            [[fallthrough]];
        }
        case 5:
        case 6: {
            FileEntry& e = tree[path];
            if (e.mode != "100644" && e.mode != "100755") break;
            std::string& text = e.content;
            const std::size_t at = text.empty() ? 0 : rnd_() % text.size();
            text.insert(at, "an edit " + std::to_string(rnd_()) + "\n");
            if (text.size() > 200 && rnd_() % 2 == 0) text.erase(rnd_() % (text.size() - 100), 50);
            seen_.push_back(text);
            break;
        }
        case 7: {
            const std::string to = fresh_path();
            const FileEntry e = tree[path];
            tree.erase(path);
            tree[to] = e;
            break;
        }
        case 8: tree[path] = {"100644", seen_[rnd_() % seen_.size()]}; break;
        case 9: {
            // A directory copied whole: the remote holds its tree at the other name.
            const std::size_t slash = path.rfind('/');
            if (slash == std::string::npos) break;
            const std::string dir = path.substr(0, slash + 1);
            const std::string copy = "copy" + std::to_string(rnd_() % 3) + "/";
            for (const auto& [p, e] : FileTree(tree)) {
                if (p.starts_with(dir)) tree[copy + p.substr(dir.size())] = e;
            }
            break;
        }
        case 10: tree.erase(path); break;
        case 11: {
            const unsigned kind = rnd_() % 3;
            if (kind == 0) tree[fresh_path()] = {"120000", path};
            if (kind == 1) tree[fresh_path()] = {"160000", std::string(40, "0123456789abcdef"[rnd_() % 16])};
            if (kind == 2) tree[path].mode = "100755";
            break;
        }
        case 12: {
            // Back to an earlier commit's tree, or to nothing at all.
            if (rnd_() % 3 == 0) {
                tree.clear();
            } else {
                tree = before[rnd_() % before.size()];
            }
            break;
        }
        default: {
            std::string bytes(200 + rnd_() % 3000, '\0');
            for (char& ch : bytes) ch = static_cast<char>(rnd_() & 0xff);
            tree[fresh_path()] = {"100644", bytes};
            seen_.push_back(bytes);
            break;
        }
        }
    }

    std::mt19937 rnd_;
    std::vector<std::string> seen_;
};

/// The fast-import stream of `commits[from, to)` onto refs/heads/main, each commit whole.
std::string import_stream(const std::vector<FileTree>& commits, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t c = from; c < to; ++c) {
        out += "commit refs/heads/main\ncommitter Test Person <test@example.com> " + std::to_string(1700000000 + c) +
               " +0000\ndata 9\ncommit " + std::to_string(c % 10) + "\n";
        if (c == from && c > 0) out += "from refs/heads/main^0\n";
        out += "deleteall\n";
        for (const auto& [path, e] : commits[c]) {
            if (e.mode == "160000") {
                out += "M 160000 " + e.content + " " + path + "\n";
                continue;
            }
            out += "M " + e.mode + " inline " + path + "\ndata " + std::to_string(e.content.size()) + "\n" + e.content +
                   "\n";
        }
    }
    return out;
}

/// Imports `stream` into `dir`: its objects loose, as commits made one by one leave them, or
/// in one pack with fast-import's own deltas.
void import_into(const fs::path& dir, const std::string& stream, bool loose) {
    child::Spec spec;
    spec.argv = {"git",
                 "-C",
                 dir.string(),
                 "-c",
                 loose ? "fastimport.unpackLimit=1000000" : "fastimport.unpackLimit=0",
                 "fast-import",
                 "--quiet"};
    spec.stdin_bytes = stream;
    const child::Output out = child::run(spec);
    ASSERT_TRUE(out.exit.success()) << out.err;
}

/// How the local repository stores the history.
enum class Store { Loose, Packed, PrefixPacked, Deep };

const char* store_name(Store s) {
    switch (s) {
    case Store::Loose: return "loose";
    case Store::Packed: return "one pack";
    case Store::PrefixPacked: return "what the remote has in a pack, the rest loose";
    case Store::Deep: return "repacked deep";
    }
    return "?";
}

/// A new repository at `dir`, made in this process (a git child costs more than the rest of
/// a generated case).
void init_here(const fs::path& dir, bool bare) {
    git::Repository repo;
    ASSERT_EQ(git_repository_init(repo.out(), dir.c_str(), bare ? 1 : 0), 0);
}

using PushPackPlan = GitTest;

// 24 generated histories in four tests of six, so that they run side by side.
constexpr unsigned kHistoriesPerShard = 6;
class PushPackHistories : public GitTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PushPackHistories, PushOntoRemotesThatIndexEveryPack) {
    git::init();
    ScopedEnv path("PATH", path_with_first(fakes_dir()));
    const unsigned first_seed = GetParam() * kHistoriesPerShard + 1;
    for (unsigned seed = first_seed; seed < first_seed + kHistoriesPerShard; ++seed) {
        std::mt19937 rnd(seed * 7919);
        const std::size_t count = 2 + rnd() % 5;
        const std::vector<FileTree> commits = History(seed).commits(count);
        const std::size_t held = rnd() % count;  // commits the remote has; 0: an empty remote
        const auto store = static_cast<Store>(rnd() % 4);
        const std::string label = "seed " + std::to_string(seed) + " (" + std::to_string(count) + " commits, " +
                                  std::to_string(held) + " on the remote, " + store_name(store) + ")";
        SCOPED_TRACE(label);

        const fs::path dir = tmp / ("case" + std::to_string(seed));
        const fs::path local = dir / "local";
        const fs::path remote = dir / "remote.git";
        init_here(local, false);
        init_here(remote, true);
        // Every pack it receives goes through index-pack, as on a forge.
        write(remote / "config", read(remote / "config") + "[receive]\n\tunpackLimit = 1\n[gc]\n\tauto = 0\n");
        write(local / ".git/config", read(local / ".git/config") + "[gc]\n\tauto = 0\n");
        if (store == Store::PrefixPacked && held > 0) {
            import_into(local, import_stream(commits, 0, held), false);
            import_into(local, import_stream(commits, held, count), true);
        } else {
            import_into(local, import_stream(commits, 0, count), store == Store::Loose);
        }
        if (store == Store::Deep) git(local, {"repack", "-a", "-d", "-f", "-q", "--depth=50", "--window=250"});
        // The same commits, made the same way, are the same objects: the remote's part.
        if (held > 0) import_into(remote, import_stream(commits, 0, held), false);

        git::Repository repo = git::open(local);
        const Oid tip = *Oid::parse(git::rev_parse(local, "refs/heads/main"));
        AdvertisedMap advertised;
        if (held > 0) {
            advertised["refs/heads/main"] = *Oid::parse(git::rev_parse(remote, "refs/heads/main"));
            ASSERT_EQ(advertised["refs/heads/main"].hex(),
                      git::rev_parse(local, "refs/heads/main~" + std::to_string(count - held)));
        }
        const SendList list = objects_to_send(repo.get(), {tip}, advertised);
        {
            git::Odb odb;
            ASSERT_EQ(git_repository_odb(odb.out(), repo.get()), 0);
            const ObjectStore objects(repo.get());
            const PackPlan plan = plan_pack(odb.get(), objects, list, {true, true});
            expect_resolvable(plan, list, held > 0 ? objects_in(remote) : std::set<std::string>{}, label);
        }
        const auto outcomes = push(repo.get(), "example.invalid:" + remote.string(),
                                   {{"refs/heads/main", tip, Lease::none()}});
        EXPECT_EQ(outcome_lines(outcomes), "refs/heads/main: updated");
        EXPECT_EQ(git::rev_parse(remote, "refs/heads/main"), tip.hex());
        expect_fsck_clean(remote, label);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PushPackHistories, ::testing::Range(0u, 4u));

TEST_F(PushPackPlan, ABaseTheListCarriesIsNeverTheRemotesOwn) {
    // Whatever the list says the remote holds, an object that is being sent is not the
    // remote's base: here every object claims every other as the remote's version of its path.
    git::init();
    init_repo(tmp / "local");
    const std::string text = text_of(4000, 3);
    commit_file(tmp / "local", "a.txt", text);
    write(tmp / "local/b.txt", text + "one more line\n");
    const std::string tip = commit_file(tmp / "local", "c.txt", text + "another line\n");
    git::Repository repo = git::open(tmp / "local");
    SendList list = objects_to_send(repo.get(), {*Oid::parse(tip)}, {});
    for (std::uint32_t i = 0; i < list.ids.size(); ++i) {
        for (const Oid& other : list.ids) list.remote_bases.push_back({i, other});
    }
    git::Odb odb;
    ASSERT_EQ(git_repository_odb(odb.out(), repo.get()), 0);
    const ObjectStore objects(repo.get());
    const PackPlan plan = plan_pack(odb.get(), objects, list, {true, true});
    expect_resolvable(plan, list, {}, "every object offered as the remote's");
    // The search still finds the near copies as deltas, against each other in the pack.
    EXPECT_GE(std::count_if(plan.entries.begin(), plan.entries.end(),
                            [](const PlannedEntry& e) { return e.form == Form::Delta && e.base != kNoBase; }),
              2);
}

TEST_F(PushPackPlan, WhatTheEdgeHoldsStaysWhereverItMovesAndAMovedEditBuildsOnIt) {
    // main: a file, then an edit of another; the remote is at main's tip. A branch from
    // main's first commit moves the file: its parent is the edge of what is sent, and what
    // the edge's tree holds is the remote's, at whatever path the branch puts it. A second
    // branch moves it under another name and edits it: the edit builds on the remote's.
    git::init();
    const fs::path local = tmp / "local";
    init_repo(local);
    const std::string text = text_of(20000, 41);
    write(local / "other.txt", text_of(3000, 42));
    const std::string first = commit_file(local, "src/big.txt", text);
    const std::string main_tip = commit_file(local, "other.txt", text_of(3000, 43));
    const std::string old_blob = rev(local, first + ":src/big.txt");
    git(local, {"checkout", "-q", "-b", "moved", first});
    git(local, {"mv", "src", "lib"});
    git(local, {"commit", "-q", "-m", "moved"});
    const std::string moved = rev(local, "HEAD");
    git(local, {"checkout", "-q", "-b", "edited", first});
    git(local, {"mv", "src/big.txt", "large.txt"});
    write(local / "large.txt", "a new first line\n" + text);
    git(local, {"commit", "-q", "-am", "moved and edited"});
    const std::string edited = rev(local, "HEAD");

    git::Repository repo = git::open(local);
    const AdvertisedMap remote{{"refs/heads/main", *Oid::parse(main_tip)}};
    const SendList just_moved = objects_to_send(repo.get(), {*Oid::parse(moved)}, remote);
    // The commit and its root tree; lib/ is src/ under another name.
    EXPECT_EQ(just_moved.ids.size(), 2u);

    const SendList list = objects_to_send(repo.get(), {*Oid::parse(edited)}, remote);
    ASSERT_EQ(list.ids.size(), 3u);  // the commit, its root tree, the edited file
    const Oid new_blob = *Oid::parse(rev(local, edited + ":large.txt"));
    // The remote's version is a spare: the file went from where the remote has it.
    EXPECT_TRUE(std::any_of(list.remote_spares.begin(), list.remote_spares.end(),
                            [&](const RemoteSpare& r) { return r.id.hex() == old_blob; }));
    git::Odb odb;
    ASSERT_EQ(git_repository_odb(odb.out(), repo.get()), 0);
    const ObjectStore objects(repo.get());
    const PackPlan plan = plan_pack(odb.get(), objects, list, {true, true});
    const auto at = static_cast<std::size_t>(std::find(list.ids.begin(), list.ids.end(), new_blob) - list.ids.begin());
    ASSERT_LT(at, list.ids.size());
    EXPECT_EQ(plan.entries[at].form, Form::Delta);
    ASSERT_LT(plan.entries[at].thin, plan.thin_ids.size());
    EXPECT_EQ(plan.thin_ids[plan.entries[at].thin].hex(), old_blob);
    // Without thin packs it goes whole.
    EXPECT_EQ(plan_pack(odb.get(), objects, list, {false, true}).entries[at].form, Form::Whole);
}

// ---- copies of a file the remote holds, beside an edit of it, over every transport ----------

enum class Over { GitDaemon, Http, Ssh };

/// A remote's URL over one transport, and what serves it there while this lives.
struct Reach {
    std::unique_ptr<Server> server;
    std::unique_ptr<ScopedEnv> path;
    std::string url;  ///< empty when the server did not start
};

/// Reaches `remote` (an `indexing_remote`) over `over`; git:// and HTTP serve its directory.
Reach reach(Over over, const fs::path& remote) {
    Reach r;
    switch (over) {
    case Over::GitDaemon:
        r.server = start_git_daemon(remote.parent_path());
        if (r.server) r.url = "git://127.0.0.1:" + std::to_string(r.server->port()) + "/" + remote.filename().string();
        break;
    case Over::Http:
        r.server = start_http_server(remote.parent_path());
        if (r.server) r.url = "http://127.0.0.1:" + std::to_string(r.server->port()) + "/" + remote.filename().string();
        break;
    case Over::Ssh:
        r.path = std::make_unique<ScopedEnv>("PATH", path_with_first(fakes_dir()));
        r.url = "example.invalid:" + remote.string();
        break;
    }
    return r;
}

std::string transport_name(const ::testing::TestParamInfo<Over>& p) {
    switch (p.param) {
    case Over::GitDaemon: return "GitDaemon";
    case Over::Http: return "HttpBackend";
    case Over::Ssh: return "Ssh";
    }
    return "unknown";
}

class PushPackCopies : public GitTest, public ::testing::WithParamInterface<Over> {};

TEST_P(PushPackCopies, PushOntoARemoteThatIndexesEveryPack) {
    git::init();
    fs::create_directories(tmp / "root");
    const fs::path remote = tmp / "root/remote.git";
    indexing_remote(remote);
    // Commit 1 holds a.txt; commit 2 copies its content to five new names and edits it. Made by
    // `git commit`, both commits' objects are loose.
    const fs::path local = tmp / "local";
    init_repo(local);
    const std::string text = text_of(3000, 11);
    const std::string first = commit_file(local, "a.txt", text);
    git(local, {"push", "-q", remote.string(), "main"});
    for (const char* name : {"3.txt", "b.txt", "I.txt", "S.txt", "V.txt"}) write(local / name, text);
    const std::string tip = commit_file(local, "a.txt", text + "an edit\n");
    ASSERT_NE(git(local, {"count-objects", "-v"}).find("in-pack: 0\n"), std::string::npos);

    const Reach to = reach(GetParam(), remote);
    ASSERT_FALSE(to.url.empty());
    const std::string& url = to.url;
    git::Repository repo = git::open(local);
    const auto outcomes = push(repo.get(), url,
                               {{"refs/heads/main", *Oid::parse(tip), Lease::equals(*Oid::parse(first))}});
    EXPECT_EQ(outcome_lines(outcomes), "refs/heads/main: updated");
    EXPECT_EQ(rev(remote, "refs/heads/main"), tip);
    expect_fsck_clean(remote, url);
    // The copies' content was the remote's already: only the commit, its tree and the edit go.
    const SendList list = objects_to_send(repo.get(), {*Oid::parse(tip)}, {{"refs/heads/main", *Oid::parse(first)}});
    EXPECT_EQ(list.ids.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Transports, PushPackCopies, ::testing::Values(Over::GitDaemon, Over::Http, Over::Ssh),
                         transport_name);

// ---- a large file the remote holds, moved, copied, edited, repacked ------------------------

/// What a person does in a clone of a remote that holds data/big.txt (1 MiB of text) and
/// data/notes.txt before pushing: git commands, or "edit PATH" for a line changed in PATH,
/// each step followed by a commit of everything when it changed the work tree.
struct AfterClone {
    const char* name;
    std::vector<std::vector<std::string>> steps;
};

const AfterClone kAfterClone[] = {
    {"Renamed", {{"mv", "data/big.txt", "moved.txt"}}},
    {"DirectoryMoved", {{"mv", "data", "archive"}}},
    {"CopiedAhead", {{"cp", "data/big.txt", "data/a-copy.txt"}}},
    {"EditedThenRepacked", {{"edit", "data/big.txt"}, {"repack", "-a", "-d", "-q"}}},
    {"EditedThenGc", {{"edit", "data/big.txt"}, {"gc", "-q"}}},
    {"EditedTwiceThenRepacked", {{"edit", "data/big.txt"}, {"edit", "data/big.txt"}, {"repack", "-a", "-d", "-q"}}},
    {"MovedAndEdited", {{"mv", "data", "archive"}, {"edit", "archive/big.txt"}}},
    {"RenamedAndEditedThenGc", {{"mv", "data/big.txt", "data/large.txt"}, {"edit", "data/large.txt"}, {"gc", "-q"}}},
};

void PrintTo(const AfterClone& c, std::ostream* out) { *out << c.name; }

class PushAfterClone : public GitTest, public ::testing::WithParamInterface<AfterClone> {};

TEST_P(PushAfterClone, TheFileTheRemoteHoldsNeverTravelsWhole) {
    git::init();
    const AfterClone& c = GetParam();
    const fs::path origin = tmp / "origin";
    init_repo(origin);
    write(origin / "data/notes.txt", text_of(3000, 21));
    commit_file(origin, "data/big.txt", text_of(1u << 20, 22));
    fs::create_directories(tmp / "root");
    const char* const remotes[] = {"ours.git", "git.git", "daemon.git"};
    for (const char* name : remotes) {
        git(tmp.path(), {"clone", "-q", "--bare", "--no-local", origin.string(), (tmp / "root" / name).string()});
        git(tmp / "root" / name, {"config", "receive.unpackLimit", "1"});
        git(tmp / "root" / name, {"config", "daemon.receivepack", "true"});
    }
    // A clone holds what it received in one pack.
    const fs::path local = tmp / "local";
    git(tmp.path(), {"clone", "-q", "--no-local", origin.string(), local.string()});
    std::mt19937 rnd(23);
    for (const std::vector<std::string>& step : c.steps) {
        if (step[0] == "edit") {
            std::string text = read(local / step[1]);
            const std::size_t at = text.find('\n', rnd() % text.size()) + 1;
            text.insert(at, "an edited line " + std::to_string(rnd()) + "\n");
            write(local / step[1], text);
        } else if (step[0] == "cp") {
            write(local / step[2], read(local / step[1]));
        } else {
            git(local, step);
        }
        if (!git(local, {"status", "--porcelain"}).empty()) {
            git(local, {"add", "-A"});
            git(local, {"commit", "-q", "-m", step[0]});
        }
    }
    const std::string tip = rev(local, "HEAD");

    // Both sides through the stand-in ssh, which records every byte, onto git-receive-pack.
    ScopedEnv path("PATH", path_with_first(fakes_dir()));
    std::uintmax_t sent[2] = {0, 0};
    git::Repository repo = git::open(local);
    for (int side = 0; side < 2; ++side) {
        const fs::path remote = tmp / "root" / remotes[side];
        const fs::path log = tmp / (std::string(remotes[side]) + ".wire");
        ScopedEnv wire("TOLVO_FAKE_SSH_STDIN", log.string());
        if (side == 0) {
            const auto outcomes = push(repo.get(), "example.invalid:" + remote.string(),
                                       {{"refs/heads/main", *Oid::parse(tip), Lease::none()}});
            EXPECT_EQ(outcome_lines(outcomes), "refs/heads/main: updated");
        } else {
            git(local, {"push", "-q", "example.invalid:" + remote.string(), "main"});
        }
        sent[side] = fs::file_size(log);
        EXPECT_EQ(rev(remote, "refs/heads/main"), tip) << remotes[side];
        expect_fsck_clean(remote, remotes[side]);
    }
    EXPECT_LE(sent[0], 2 * sent[1]) << sent[0] << " bytes sent, git push sent " << sent[1];
    // Whole, the file is some hundreds of KiB compressed; moved, it is nothing, and edited, a
    // delta of the remote's version.
    EXPECT_LT(sent[0], 16u << 10) << sent[0] << " bytes sent, git push sent " << sent[1];

    // And over git:// to a remote that indexes every pack.
    const Reach to = reach(Over::GitDaemon, tmp / "root/daemon.git");
    ASSERT_FALSE(to.url.empty());
    const auto outcomes = push(repo.get(), to.url, {{"refs/heads/main", *Oid::parse(tip), Lease::none()}});
    EXPECT_EQ(outcome_lines(outcomes), "refs/heads/main: updated");
    EXPECT_EQ(rev(tmp / "root/daemon.git", "refs/heads/main"), tip);
    expect_fsck_clean(tmp / "root/daemon.git", "over git://");
}

INSTANTIATE_TEST_SUITE_P(Cases, PushAfterClone, ::testing::ValuesIn(kAfterClone),
                         [](const ::testing::TestParamInfo<AfterClone>& p) { return std::string(p.param.name); });

// ---- a remote that refuses the pack part way ---------------------------------------------------

class PushRefusedPartWay : public GitTest, public ::testing::WithParamInterface<Over> {};

TEST_P(PushRefusedPartWay, TheErrorIsWhatTheRemoteSaidNotTheBrokenConnection) {
    // A remote that takes packs of at most 64 KiB: its index-pack gives up early in a pack of
    // 16 MiB, the remote reports why and stops reading, and the push meets a closed
    // connection while most of the pack is still to be sent.
    git::init();
    fs::create_directories(tmp / "root");
    const fs::path remote = tmp / "root/remote.git";
    indexing_remote(remote);
    git(remote, {"config", "receive.maxInputSize", "65536"});
    const fs::path local = tmp / "local";
    init_repo(local);
    std::mt19937 rnd(5);
    std::string noise(16u << 20, '\0');
    for (char& c : noise) c = static_cast<char>(rnd());
    const std::string tip = commit_file(local, "noise.bin", noise);

    const Reach to = reach(GetParam(), remote);
    ASSERT_FALSE(to.url.empty());
    git::Repository repo = git::open(local);
    EXPECT_EQ(message_of([&] {
                  push(repo.get(), to.url, {{"refs/heads/main", *Oid::parse(tip), Lease::none()}});
              }),
              "the remote could not unpack what was sent: index-pack abnormal exit; remote: fatal: pack exceeds "
              "maximum allowed size (64.00 KiB); refs/heads/main: unpacker error");
    EXPECT_EQ(rev(remote, "refs/heads/main"), "");
}

// Not over git://: a remote there that closes its connection with bytes left unread resets it,
// and its system drops what it had not sent yet, the report among it (`git push` meets the
// same "Connection reset by peer").
INSTANTIATE_TEST_SUITE_P(Transports, PushRefusedPartWay, ::testing::Values(Over::Http, Over::Ssh), transport_name);

}  // namespace
}  // namespace tolvo::testing
