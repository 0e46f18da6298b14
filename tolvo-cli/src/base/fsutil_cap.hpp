#pragma once
// Appends to a file that must stop growing at a size: a run's log and transcript, which a
// child printing without end would otherwise grow until the disk is full.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tolvo::fsutil {

/// What a capped append did.
enum class Capped {
    Written,  ///< the bytes were appended
    Full,     ///< the file is at its cap: the bytes were left out
};

/// Appends `bytes` (whole lines, in one write) to `path`, created when missing, while the file
/// stays within `cap` bytes with room left for `marker`. The first append that does not fit
/// writes `marker` in its place, so a reader sees where the file stops; from then on this
/// process leaves out every append to that file (known by its device and inode, and as long
/// as it is no smaller than it was then: a new file under the same name starts afresh). With
/// `past_cap` the bytes are appended whatever the size (a line that must always be kept).
/// Opened as `open_for_writing` opens, links not followed: throws NotRegularFile (a FIFO in the
/// file's place never stalls the writer) or IoError with the OS cause.
Capped append_capped(const std::filesystem::path& path, std::string_view bytes, std::uint64_t cap,
                     std::string_view marker, bool past_cap = false);

}  // namespace tolvo::fsutil
