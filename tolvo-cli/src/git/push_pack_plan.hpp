#pragma once
// How each object of a push's pack is stored: copied from a local pack as it is, or written
// anew, whole or as a delta found by a search over similar objects.
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "git/push_pack_list.hpp"
#include "git/push_pack_store.hpp"

struct git_repository;
struct git_odb;

namespace tolvo::git::push {

/// No base: an index that no list reaches.
inline constexpr std::uint32_t kNoBase = std::numeric_limits<std::uint32_t>::max();

/// The form of one entry of the pack.
enum class Form : std::uint8_t {
    Copy,       ///< a whole object's stored entry, copied as it is
    CopyDelta,  ///< a stored delta, copied, its base reference rewritten
    Whole,      ///< the object, compressed anew
    Delta,      ///< a new delta, compressed
};

struct PlannedEntry {
    PackedAt at;                     ///< Copy, CopyDelta: the stored entry
    std::uint64_t end = 0;           ///< Copy, CopyDelta: where the stored entry ends
    std::uint64_t size = 0;          ///< Whole: the object's size; CopyDelta: the stored delta's
    std::uint32_t base = kNoBase;    ///< CopyDelta, Delta: the base's index in the list
    std::uint32_t thin = kNoBase;    ///< CopyDelta, Delta: else the remote's base, in PackPlan::thin_ids
    std::uint16_t depth = 0;         ///< Delta: how many deltas lead to a whole object
    std::uint8_t header_length = 0;  ///< CopyDelta: bytes of the stored header
    Form form = Form::Whole;
    EntryType type = EntryType::Blob;  ///< Copy, Whole, Delta: the object's type
    bool loose = false;                ///< Whole: the object is a loose file
    /// The object lies whole in a pack (`at`): a Copy unless a delta is kept.
    bool stored_whole = false;
};

/// The whole pack's plan, one entry per listed object.
struct PackPlan {
    std::vector<PlannedEntry> entries;
    std::vector<Oid> thin_ids;
    std::unordered_map<std::uint32_t, std::string> deltas;  ///< new deltas kept since the search
};

/// Decides every entry of the pack of `list`: stored deltas are reused where their base
/// travels too (or the remote holds it and `options` allow thin packs), and stored whole
/// objects are copied unless the search finds them a delta on a version of their own path
/// (the remote's, or one being sent); the rest go through the delta search. Every delta's
/// base is another entry of the pack, written before it, or (thin packs only) an object the
/// remote holds that is not in `list`; no chain of bases loops. Throws when a stored entry or
/// an object cannot be read.
PackPlan plan_pack(git_odb* odb, const ObjectStore& store, const SendList& list, const PackOptions& options);

/// The whole content of `id` (a loose file, else through the library, which resolves stored
/// deltas) and its type. Throws when no store has it.
std::string read_object(git_odb* odb, const ObjectStore& store, const Oid& id, EntryType& type);

}  // namespace tolvo::git::push
