#pragma once
// The question a run asks when it ends with `NEEDS: [type] question`: yes/no, a choice among
// named options, or free text.
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::condition {

/// One question for the person and the kind of answer it wants.
struct Condition {
    enum class Kind { Bool, Choice, Text };

    std::string question;
    Kind kind = Kind::Text;
    std::vector<std::string> options;  ///< the choices (at least two) when kind is Choice

    /// The answer words: "yes", "no" for Bool; the options for Choice; none for Text.
    std::vector<std::string> answers() const;

    bool operator==(const Condition&) const = default;
};

/// Reads a NEEDS line (the "NEEDS:" prefix optional, any case). Never fails: anything not
/// understood is a Text question holding the whole rest.
Condition parse(std::string_view text);

}  // namespace tolvo::condition

namespace tolvo {
using condition::Condition;
}  // namespace tolvo
