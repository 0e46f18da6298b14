#pragma once
// What a tool result can show of a long text. The whole conversation goes to the model in
// every round, so a result past 16000 characters keeps its first 4000 and last 12000 with a
// note of how many were cut. A text of any length can be kept as far as clipping can show it
// (KeptText), so a command that prints without end costs a bounded amount of memory and
// still gives exactly the clip of everything it printed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::ollama_turn {

/// A result of more characters than this is clipped.
inline constexpr std::size_t kClipAbove = 16000;
/// What a clipped result keeps of its start and its end.
inline constexpr std::size_t kClipHead = 4000;
inline constexpr std::size_t kClipTail = 12000;

/// A text seen whole, of which only its first and last `kClipAbove` characters are kept,
/// with its length in characters and whether it has anything but white space.
class KeptText {
public:
    KeptText() = default;
    /// The whole of `text` (valid UTF-8).
    static KeptText of(std::string_view text);

    /// Appends `text` (valid UTF-8).
    void append(std::string_view text);

    /// Characters seen.
    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /// Nothing but white space (or nothing) was seen.
    bool blank() const { return !visible_; }
    /// The last character seen is a line feed.
    bool ends_with_newline() const { return !tail_.empty() && tail_.back() == '\n'; }
    /// The first `n` characters (n at most `kClipAbove`, or all when fewer were seen).
    std::string_view first(std::size_t n) const;
    /// The last `n` characters (n at most `kClipAbove`, or all when fewer were seen).
    std::string_view last(std::size_t n) const;

private:
    std::string head_;
    std::uint64_t head_chars_ = 0;
    std::string tail_;  ///< at least the last `kClipAbove` characters, at most twice that
    std::uint64_t tail_chars_ = 0;
    std::uint64_t size_ = 0;
    bool visible_ = false;
};

/// Raw bytes read piece by piece, decoded as UTF-8 with each invalid sequence replaced by
/// U+FFFD exactly as a decoding of the whole would (a sequence split between two pieces is
/// joined first), into a KeptText.
class KeptOutput {
public:
    void feed(std::string_view bytes);
    /// The text, once the last piece was fed.
    KeptText finish();

private:
    std::string carry_;  ///< the start of a sequence the next piece completes
    KeptText text_;
};

/// The clip of the texts joined in order: unchanged up to `kClipAbove` characters, else the
/// first `kClipHead`, "\n… {n} characters cut …\n" and the last `kClipTail` characters, n
/// being the length less `kClipAbove`.
std::string clip_parts(const std::vector<const KeptText*>& parts);

/// `clip_parts` of one whole text.
std::string clip_output(std::string_view text);

}  // namespace tolvo::ollama_turn
