#pragma once
// What a checkout of a whole tree may leave out of libgit2's per-file work (internal to the
// git layer): the attribute and filter pipeline when nothing can ask for it, and the checks
// of each object it reads and hands to the index.
#include <optional>

struct git_checkout_options;
struct git_repository;
struct git_tree;

namespace tolvo::git::gx {

/// What outside the checked-out tree asks `repo` to convert files on their way into the
/// worktree: none when nothing does, else a short description of the first thing found.
/// Asks: an attributes file of the repository (`info/attributes`), of the person
/// (core.attributesFile, or `attributes` in git's per-user configuration folder) or of the
/// system (`gitattributes`); core.autocrlf set to anything but false; core.eol; any filter.*
/// setting. Throws when the configuration cannot be read.
std::optional<const char*> filter_asker(git_repository* repo);

/// libgit2's checkout of `tree` with `opts` (whose filter and notification fields it sets),
/// objects trusted for its time: with filters off when `filter_asker` finds nothing and no
/// file of the tree is named `.gitattributes`, on otherwise. Returns libgit2's result.
int checkout(git_repository* repo, const git_tree* tree, git_checkout_options& opts);

/// While one of these lives, libgit2 takes the objects it handles as sound: it neither looks
/// up again each object id it is handed (the index of a checkout gets every file's id, and
/// looking each blob up once more through its delta chain costs as much as the checkout
/// itself) nor hashes each object it reads to compare it with its id (git's own checkout does
/// not either; zlib's checksum still guards the stored bytes). Meant for a checkout, whose
/// every object comes out of the repository's own database. The switches are process-wide;
/// the last owner to go turns them back on.
class TrustedObjects {
public:
    TrustedObjects();
    ~TrustedObjects();
    TrustedObjects(const TrustedObjects&) = delete;
    TrustedObjects& operator=(const TrustedObjects&) = delete;
};

/// While one of these lives, libgit2 reads as for a single pass over a whole tree: it caches
/// no object it reads (each is read once, and the cache was a few megabytes of a run's peak
/// memory) and keeps only a few megabytes of each pack mapped, in windows of one megabyte, in
/// place of the whole pack file, whose every page a checkout touches and which would
/// otherwise stay in the process's memory until the repository is closed. Reads outside
/// such a scope, which may jump about a large pack, keep libgit2's own settings. The
/// switches are process-wide; the last owner to go puts back what was there before the first.
class StreamedReads {
public:
    StreamedReads();
    ~StreamedReads();
    StreamedReads(const StreamedReads&) = delete;
    StreamedReads& operator=(const StreamedReads&) = delete;
};

}  // namespace tolvo::git::gx
