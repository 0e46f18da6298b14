#pragma once
// Deltas in git's pack format: a target object described as copies from a base object and
// inserted bytes, so that a pack can carry a new version of a file at the cost of its
// changes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::git::push {

/// An index of a base object's blocks, built once and used for every target tried against
/// it. It refers to the base's bytes, which must outlive it.
class DeltaIndex {
public:
    /// Indexes `base` (at most 4 GiB - 1 bytes).
    explicit DeltaIndex(std::string_view base);

    /// The indexed base.
    std::string_view base() const noexcept { return base_; }

    /// The bytes the index holds beside the base, to keep a window of bases within a budget.
    std::size_t memory() const noexcept;

    /// The delta that turns the base into `target`, when one of at most `max_size` bytes
    /// exists; none otherwise (the search stops as soon as the limit is passed).
    std::optional<std::string> delta_to(std::string_view target, std::size_t max_size) const;

private:
    std::string_view base_;
    std::uint32_t shift_ = 0;
    std::vector<std::uint32_t> heads_;   ///< per bucket: first block + 1, 0 for none
    std::vector<std::uint32_t> next_;    ///< per block: the next block of its bucket + 1
    std::vector<std::uint32_t> hashes_;  ///< per block: its full hash
};

}  // namespace tolvo::git::push
