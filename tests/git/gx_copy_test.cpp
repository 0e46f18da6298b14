// Copying a history's objects from one store into another: every form a source may hold an
// object in (loose, whole in a pack, an offset delta, a reference delta, a delta on a large
// base), read whole or piece by piece, into a destination that holds nothing, part of the
// history, or part of it through alternates. Whatever the form, the destination ends up with
// exactly the objects it lacked, the empty tree among them, and passes `git fsck --strict`.
#include "git/gx_copy.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "git/gx.hpp"
#include "git/gx_objects.hpp"
#include "git/gx_stream.hpp"
#include "git/handle.hpp"
#include "git/oid.hpp"
#include "git/repo.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::git_line;
using testing::git_result;
using testing::message_of;
using testing::rev;

constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

std::set<std::string> id_set_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

/// The ids `git rev-list --objects` lists for `tip` in `dir`.
std::set<std::string> listed_objects(const fs::path& dir, const std::string& tip) {
    return id_set_of(git(dir, {"rev-list", "--objects", "--no-object-names", tip}));
}

/// The ids the object directories of `dir` store, its alternates' included.
std::set<std::string> stored_objects(const fs::path& dir) {
    return id_set_of(git(dir, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"}));
}

/// `git fsck --full --strict` of `dir` succeeds and says nothing.
void expect_sound(const fs::path& dir, const std::string& label) {
    const auto out = git_result(dir, {"fsck", "--full", "--strict"});
    EXPECT_TRUE(out.exit.success()) << label << out.out << out.err;
    EXPECT_EQ(out.out + out.err, "") << label;
}

/// A text of about `size` bytes in numbered lines.
std::string numbered_text(std::mt19937& rnd, std::size_t size) {
    std::string out;
    for (int line = 0; out.size() < size; ++line)
        out += "line " + std::to_string(line) + " " + std::to_string(rnd()) + "\n";
    return out;
}

/// Rewrites a few lines of `text`, as a small edit does.
void edit(std::mt19937& rnd, std::string& text) {
    for (int i = 0; i < 5; ++i) {
        std::size_t at = text.find('\n', rnd() % text.size());
        if (at == std::string::npos) continue;
        text.insert(at + 1, "edited " + std::to_string(rnd()) + "\n");
    }
}

struct CopyHistory {
    std::string mid;  ///< a commit part way, what a destination may hold already
    std::string tip;
};

/// A generated history on main in the new repository `dir`: files of every kind (an empty
/// blob, an executable, a symbolic link, a submodule entry, a text past a megabyte edited
/// from version to version and once cut short, so that packs hold delta chains on a large
/// base), an empty root commit, a commit that removes everything and a tip that removes
/// everything again.
CopyHistory make_history(const fs::path& dir, unsigned seed) {
    testing::init_repo(dir);
    std::mt19937 rnd(seed);
    auto commit = [&](const std::string& message) {
        git(dir, {"add", "-A"});
        git(dir, {"commit", "-q", "--allow-empty", "-m", message});
        return rev(dir, "HEAD");
    };
    CopyHistory h;
    commit("nothing yet");
    std::string big = numbered_text(rnd, (1u << 20) + 300'000);
    testing::write(dir / "big.txt", big);
    testing::write(dir / "empty", "");
    testing::write(dir / "tools/run.sh", "#!/bin/sh\necho run\n");
    fs::permissions(dir / "tools/run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("big.txt", dir / "link");
    commit("files of every kind");
    git(dir, {"update-index", "--add", "--cacheinfo", "160000," + std::string(40, '1') + ",sub"});
    git(dir, {"commit", "-q", "-m", "a submodule"});
    for (int v = 0; v < 3; ++v) {
        edit(rnd, big);
        testing::write(dir / "big.txt", big);
        testing::write(dir / ("notes/" + std::to_string(v) + ".txt"), numbered_text(rnd, 2000 + rnd() % 5000));
        commit("version " + std::to_string(v));
    }
    h.mid = rev(dir, "HEAD");
    git(dir, {"rm", "-q", "-r", "-f", "."});
    commit("remove everything");
    // Back again, and cut short: a version small enough to be read whole, stored as a delta
    // on the large one.
    testing::write(dir / "big.txt", big.substr(0, 200'000));
    testing::write(dir / "empty", "");
    commit("a short version");
    git(dir, {"rm", "-q", "-r", "-f", "."});
    commit("remove everything again");
    h.tip = rev(dir, "HEAD");
    return h;
}

/// How a source holds its objects, each form made from the one before.
struct StoredForm {
    const char* name;
    std::vector<std::string> repack;  ///< git arguments; empty: as the commits left them
    bool deltas;                      ///< the pack must hold delta chains
};

const StoredForm kForms[] = {
    {"loose", {}, false},
    {"packed whole", {"repack", "-q", "-a", "-d", "-f", "--window=0"}, false},
    {"offset deltas", {"repack", "-q", "-a", "-d", "-f", "--window=50", "--depth=50"}, true},
    {"reference deltas",
     {"-c", "repack.useDeltaBaseOffset=false", "repack", "-q", "-a", "-d", "-f", "--window=50", "--depth=50"},
     true},
};

/// What a destination holds before the copy.
enum class Holds { Nothing, Part, PartThroughAlternates };

/// A new bare destination at `dir` holding `part` of the source `src` as `holds` says.
void make_destination(const fs::path& dir, Holds holds, const fs::path& src, const std::string& part) {
    git(dir.parent_path(), {"init", "-q", "--bare", dir.string()});
    if (holds == Holds::Part) git(dir, {"fetch", "-q", src.string(), part + ":refs/heads/main"});
    if (holds == Holds::PartThroughAlternates) {
        const fs::path lender = dir.string() + ".lender";
        git(dir.parent_path(), {"init", "-q", "--bare", lender.string()});
        git(lender, {"fetch", "-q", src.string(), part + ":refs/heads/main"});
        testing::write(dir / "objects/info/alternates", (lender / "objects").string() + "\n");
        git(dir, {"update-ref", "refs/heads/main", part});
    }
}

using CopyObjects = testing::GitTest;

TEST_F(CopyObjects, EveryStoredFormArrivesWholeAndOnlyWhatWasLacking) {
    const std::uint64_t thresholds[] = {0, 1u << 20, git::gx::kStreamFrom};
    const Holds holdings[] = {Holds::Nothing, Holds::Part, Holds::PartThroughAlternates};
    int n = 0;
    const fs::path src = tmp / "src";
    const CopyHistory h = make_history(src, 1);
    const std::set<std::string> listed = listed_objects(src, h.tip);
    ASSERT_EQ(listed.contains(kEmptyTree), true);
    for (const StoredForm& form : kForms) {
        if (!form.repack.empty()) git(src, form.repack);
        if (form.deltas) {
            std::string verified;
            for (const auto& e : fs::directory_iterator(src / ".git/objects/pack")) {
                if (e.path().extension() == ".idx") verified += git(src, {"verify-pack", "-v", e.path().string()});
            }
            ASSERT_NE(verified.find("chain length = 2"), std::string::npos) << form.name << verified;
        }
        // Each threshold once per form, the destinations in turn (a Latin square over the
        // first three forms): every pairing comes up.
        for (std::uint64_t from : thresholds) {
            const Holds holds = holdings[(n + n / 3) % 3];
            const std::string label = std::string(form.name) + ", streamed from " + std::to_string(from) +
                                      " bytes, holding " + std::to_string(static_cast<int>(holds)) + ": ";
            const fs::path dst = tmp / ("dst" + std::to_string(++n));
            make_destination(dst, holds, src, h.mid);
            const std::set<std::string> before = stored_objects(dst);
            std::size_t lacking = 0;
            for (const std::string& id : listed) lacking += before.contains(id) ? 0 : 1;

            git::Repository s = git::open(src);
            git::Repository d = git::open(dst);
            EXPECT_EQ(git::gx::copy_objects(s.get(), d.get(), *git::Oid::parse(h.tip), from), lacking) << label;
            // With the tip on a ref, fsck finds any object of its history that is missing.
            git(dst, {"update-ref", "refs/heads/main", h.tip});
            expect_sound(dst, label);
            for (const auto& e : fs::directory_iterator(dst / "objects")) {
                EXPECT_EQ(e.path().filename().string().find("tolvo-spill"), std::string::npos) << label;
            }
        }
    }
}

TEST_F(CopyObjects, TheEmptyTreeIsCopiedEvenOnceTheLibraryHasReadIt) {
    const fs::path src = tmp / "src";
    testing::init_repo(src);
    const std::string tip = testing::commit_file(src, "gone", "soon\n");
    git(src, {"rm", "-q", "gone"});
    git(src, {"commit", "-q", "-m", "remove everything"});
    const std::string emptied = rev(src, "HEAD");
    const fs::path dst = tmp / "dst";
    git(tmp.path(), {"init", "-q", "--bare", dst.string()});
    git(dst, {"fetch", "-q", src.string(), tip + ":refs/heads/main"});

    git::Repository s = git::open(src);
    git::Repository d = git::open(dst);
    // The library makes the empty tree up when asked to read it, and remembers it as if stored.
    git::Odb odb;
    ASSERT_EQ(git_repository_odb(odb.out(), d.get()), 0);
    git::OdbObject read;
    const git_oid empty = git::to_oid(*git::Oid::parse(kEmptyTree));
    ASSERT_EQ(git_odb_read(read.out(), odb.get(), &empty), 0);
    EXPECT_FALSE(git::gx::stores(odb.get(), *git::Oid::parse(kEmptyTree)));

    EXPECT_EQ(git::gx::copy_objects(s.get(), d.get(), *git::Oid::parse(emptied)), 2u);  // the commit, the empty tree
    EXPECT_TRUE(git::gx::stores(odb.get(), *git::Oid::parse(kEmptyTree)));
    git(dst, {"update-ref", "refs/heads/main", emptied});
    expect_sound(dst, "");
}

TEST_F(CopyObjects, ACommitOfTheEmptyTreeBringsItWhereAnEarlierCopyLeftItOut) {
    // What copies before this fix left behind: a commit of the empty tree without the tree.
    const fs::path src = tmp / "src";
    testing::init_repo(src);
    git(src, {"commit", "-q", "--allow-empty", "-m", "empty"});
    const std::string broken = rev(src, "HEAD");
    git(src, {"commit", "-q", "--allow-empty", "-m", "still empty"});
    const std::string tip = rev(src, "HEAD");
    const fs::path dst = tmp / "dst";
    git(tmp.path(), {"init", "-q", "--bare", dst.string()});
    const std::string raw = git(src, {"cat-file", "commit", broken});
    testing::write(tmp / "raw", raw);
    EXPECT_EQ(git_line(dst, {"hash-object", "-t", "commit", "-w", (tmp / "raw").string()}), broken);
    git(dst, {"update-ref", "refs/heads/main", broken});
    EXPECT_FALSE(git_result(dst, {"fsck", "--full", "--strict"}).exit.success());

    git::Repository s = git::open(src);
    git::Repository d = git::open(dst);
    EXPECT_EQ(git::gx::copy_objects(s.get(), d.get(), *git::Oid::parse(tip)), 2u);
    git(dst, {"update-ref", "refs/heads/main", tip});
    expect_sound(dst, "");
}

TEST_F(CopyObjects, ASourceObjectThatIsNotWhatItsNameSaysIsNeverWritten) {
    // A loose file whose bytes hash to another id than its name: read whole the library
    // refuses it, piece by piece the copy does; either way the destination never holds it.
    for (std::uint64_t from : {std::uint64_t{0}, git::gx::kStreamFrom}) {
        const fs::path src = tmp / ("src" + std::to_string(from));
        testing::init_repo(src);
        testing::commit_file(src, "a", "one\n");
        const std::string tip = testing::commit_file(src, "b", "two\n");
        const std::string a = rev(src, "HEAD:a");
        const std::string b = rev(src, "HEAD:b");
        const fs::path objects = src / ".git/objects";
        fs::remove(objects / b.substr(0, 2) / b.substr(2));
        fs::copy_file(objects / a.substr(0, 2) / a.substr(2), objects / b.substr(0, 2) / b.substr(2));
        const fs::path dst = tmp / ("dst" + std::to_string(from));
        git(tmp.path(), {"init", "-q", "--bare", dst.string()});

        git::Repository s = git::open(src);
        git::Repository d = git::open(dst);
        const std::string msg = message_of(
            [&] { git::gx::copy_objects(s.get(), d.get(), *git::Oid::parse(tip), from); });
        EXPECT_FALSE(msg.empty());
        if (from == 0) {
            EXPECT_EQ(msg, "object " + b + " changed while being copied");
        }
        EXPECT_FALSE(stored_objects(dst).contains(b)) << from;
    }
}

TEST_F(CopyObjects, ADamagedDeltaFailsTheCopy) {
    const fs::path src = tmp / "src";
    make_history(src, 3);
    git(src, {"repack", "-q", "-a", "-d", "-f", "--window=50", "--depth=50"});
    fs::path idx;
    for (const auto& e : fs::directory_iterator(src / ".git/objects/pack")) {
        if (e.path().extension() == ".idx") idx = e.path();
    }
    // The delta that takes the most room in the pack; one of its last bytes, inside its
    // compressed instructions, is flipped.
    std::string blob;
    std::uint64_t offset = 0;
    std::uint64_t stored = 0;
    std::istringstream lines(git(src, {"verify-pack", "-v", idx.string()}));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        if (f.size() == 7 && f[1] == "blob" && std::stoull(f[3]) > stored) {
            blob = f[0];
            stored = std::stoull(f[3]);
            offset = std::stoull(f[4]);
        }
    }
    ASSERT_GT(stored, 16u) << "no delta in the pack";
    fs::path pack = idx;
    pack.replace_extension(".pack");
    fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
    std::string bytes = testing::read(pack);
    bytes[offset + stored - 8] = static_cast<char>(bytes[offset + stored - 8] ^ 0x55);
    testing::write(pack, bytes);
    const fs::path dst = tmp / "dst";
    git(tmp.path(), {"init", "-q", "--bare", dst.string()});

    git::Repository s = git::open(src);
    git::Repository d = git::open(dst);
    git::gx::ObjectCopier copier(s.get(), d.get(), 0);
    const std::string msg = message_of([&] { copier.copy(*git::Oid::parse(blob)); });
    EXPECT_NE(msg.find(pack.string() + " is damaged at offset "), std::string::npos) << msg;
    EXPECT_FALSE(stored_objects(dst).contains(blob));
}

}  // namespace
}  // namespace tolvo
