#pragma once
// The local object store as a pack writer needs it: where each object lies (which pack and
// at which offset, or loose), the stored bytes of a pack entry to copy as they are, and loose
// objects read piece by piece so that a file of any size passes through a small buffer.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "error.hpp"
#include "git/oid.hpp"

struct git_repository;

namespace tolvo::git::push {

/// Object types as a pack entry's header numbers them.
enum class EntryType : int { Commit = 1, Tree = 2, Blob = 3, Tag = 4, OfsDelta = 6, RefDelta = 7 };

/// Where an object lies in the store's packs.
struct PackedAt {
    std::uint32_t pack = 0;
    std::uint64_t offset = 0;
    std::uint32_t slot = 0;  ///< its position in the pack's index (for the stored checksum)
};

/// The header of a stored pack entry.
struct EntryHeader {
    EntryType type = EntryType::Blob;
    std::uint64_t size = 0;         ///< of the object, or of the delta for a delta
    std::size_t length = 0;         ///< bytes of the header, base reference included
    std::uint64_t base_offset = 0;  ///< OfsDelta: the base's offset in the same pack
    Oid base_id;                    ///< RefDelta: the base's id
    bool is_delta() const { return type == EntryType::OfsDelta || type == EntryType::RefDelta; }
};

/// One zlib stream inflated piece by piece, from compressed bytes taken as they are wanted.
class Inflater {
public:
    /// Puts up to `size` next compressed bytes in `buffer` and returns how many; never 0 (it
    /// throws when there are no more).
    using Fill = std::function<std::size_t(char* buffer, std::size_t size)>;
    /// The error of a stream that is not sound, for `why`.
    using Damaged = std::function<Error(std::string_view why)>;

    /// Takes compressed bytes `piece` at a time.
    Inflater(std::size_t piece, Fill fill, Damaged damaged);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    /// Up to `size` further bytes into `out`; 0 once the stream has ended.
    std::size_t read(char* out, std::size_t size);
    bool ended() const noexcept { return ended_; }

private:
    Fill fill_;
    Damaged damaged_;
    std::string in_;
    z_stream z_{};
    bool ended_ = false;
};

/// A loose object, read and inflated piece by piece.
class LooseObject {
public:
    LooseObject(Fd fd, std::filesystem::path path);
    ~LooseObject();
    LooseObject(const LooseObject&) = delete;
    LooseObject& operator=(const LooseObject&) = delete;

    EntryType type() const noexcept { return type_; }
    std::uint64_t size() const noexcept { return size_; }

    /// Up to `size` further bytes of the object into `buffer`; 0 at its end. Throws when the
    /// file is damaged (bad compression, more or fewer bytes than its header says).
    std::size_t read(char* buffer, std::size_t size);

    /// The whole rest of the object.
    std::string read_all();

private:
    struct State;
    std::unique_ptr<State> s_;
    EntryType type_ = EntryType::Blob;
    std::uint64_t size_ = 0;
};

/// The packs and loose objects of a repository's object directories (its own and those of
/// its alternates, recursively). Packs with an index other than version 2 are left out:
/// their objects are found as the git library finds them.
class ObjectStore {
public:
    /// Opens the store of `repo`. Throws when the object directory cannot be listed.
    explicit ObjectStore(git_repository* repo);
    ~ObjectStore();
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    /// Where `id` lies in a pack (the first pack that has it); none when no pack has it.
    std::optional<PackedAt> find(const Oid& id) const;

    /// The offset in `pack` of the object `id`, when that pack holds it.
    std::optional<std::uint64_t> offset_in(std::uint32_t pack, const Oid& id) const;

    /// For each of `offsets` (sorted, in `pack`), where its entry ends: the next entry's
    /// offset or the start of the pack's trailer.
    std::vector<std::uint64_t> entry_ends(std::uint32_t pack, const std::vector<std::uint64_t>& offsets) const;

    /// The header of the entry at `at`. Throws when it is damaged. `scattered`: read as
    /// `read_scattered` reads, for lookups spread over a pack.
    EntryHeader header(const PackedAt& at, bool scattered = false) const;

    /// The checksum the index stores for the entry at `at` (CRC-32 of its stored bytes).
    std::uint32_t stored_crc(const PackedAt& at) const;

    /// Reads `size` bytes of `pack` from `offset` (small reads through a read-ahead piece, so
    /// the store serves one thread at a time). Throws on a short read.
    void read(std::uint32_t pack, std::uint64_t offset, char* buffer, std::size_t size) const;

    /// `read`, with a read of its own: the read-ahead piece stays as it is, so small reads
    /// spread over a pack cost what they read.
    void read_scattered(std::uint32_t pack, std::uint64_t offset, char* buffer, std::size_t size) const;

    /// The pack file's path, for messages.
    const std::filesystem::path& pack_path(std::uint32_t pack) const;

    /// Where the entries of `pack` end (the offset of its trailer): no entry reaches past it.
    std::uint64_t entries_end(std::uint32_t pack) const;

    /// The loose object `id`, opened; none when no object directory has it loose.
    std::unique_ptr<LooseObject> open_loose(const Oid& id) const;

    /// How many packs were opened.
    std::size_t pack_count() const;

    /// One pack and its mapped index.
    struct Pack;

private:
    static constexpr std::uint32_t kNoPack = 0xffffffffu;
    void read_direct(std::uint32_t pack, std::uint64_t offset, char* buffer, std::size_t size) const;

    std::vector<std::filesystem::path> dirs_;
    std::vector<std::unique_ptr<Pack>> packs_;
    // The piece of a pack read last, for the small reads that follow it.
    mutable std::string ahead_;
    mutable std::uint32_t ahead_pack_ = kNoPack;
    mutable std::uint64_t ahead_offset_ = 0;
};

}  // namespace tolvo::git::push
