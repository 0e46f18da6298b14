#pragma once
// Follow-up lines of a model's final message: `NEXT:` proposals for a person and `SUBTASK:`
// pieces of the run's own task, each optionally tagged `[kind/pN/effort]` and followed by
// " -- context".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::followup {

/// How many follow-ups one message may ask for; later lines are not read.
inline constexpr std::size_t kMaxFollowUps = 5;

/// One parsed follow-up line.
struct FollowUp {
    std::string title;  ///< clipped to 120 code points
    std::string context;
    std::string kind = "chore";
    std::string effort = "unknown";
    std::uint8_t priority = 3;

    bool operator==(const FollowUp&) const = default;
};

/// What a valid tag sets.
struct FollowUpTag {
    std::string kind;
    std::uint8_t priority = 3;
    std::string effort;

    bool operator==(const FollowUpTag&) const = default;
};

/// Reads "kind/pN/effort" (parts trimmed; kind and effort one of the task words, exactly;
/// the priority an optional p or P, then a decimal number with an optional "+", 1 to 4);
/// nothing for any other text.
std::optional<FollowUpTag> parse_follow_up_tag(std::string_view tag);

/// The follow-ups of the lines of `text` that begin (after trimming, ASCII case ignored) with
/// `marker`, in order, at most five.
std::vector<FollowUp> parse_follow_ups(std::string_view text, std::string_view marker);

/// `parse_follow_ups` with "SUBTASK:".
std::vector<FollowUp> parse_subtasks(std::string_view text);

}  // namespace tolvo::followup
