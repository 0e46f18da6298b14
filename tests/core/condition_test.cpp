// NEEDS questions: the kind of answer and the answer words.
#include <gtest/gtest.h>

#include "condition.hpp"

namespace tolvo {
namespace {

using Kind = Condition::Kind;

struct ConditionCase {
    std::string line;
    Kind kind;
    std::string question;
    std::vector<std::string> answers;
};

TEST(Condition, Parse) {
    // The NEEDS prefix and the tag names match in either case, and the prefix may be missing. A
    // choice drops blank options and needs at least two: "[one of: A]" falls back to text and
    // keeps the tag in the question. So do an unknown tag such as "[boolean]" and a bracket that
    // is never closed, whereas "[text]" and "[String]" are recognised and removed.
    const std::vector<ConditionCase> cases = {
        {"NEEDS: [bool] Merge now?", Kind::Bool, "Merge now?", {"yes", "no"}},
        {"needs:[Yes/No] Ship it?", Kind::Bool, "Ship it?", {"yes", "no"}},
        {"  NEEDS:  [ yesno ]  Go?  ", Kind::Bool, "Go?", {"yes", "no"}},
        {"NEEDS: [choice: Red | Green |  | Blue] Which colour?",
         Kind::Choice,
         "Which colour?",
         {"Red", "Green", "Blue"}},
        {"[Choice A|B] Pick", Kind::Choice, "Pick", {"A", "B"}},
        {"NEEDS: [One of: x|y] Pick", Kind::Choice, "Pick", {"x", "y"}},
        {"NEEDS: [one of: A] Pick one", Kind::Text, "[one of: A] Pick one", {}},
        {"NEEDS: [boolean] Ok?", Kind::Text, "[boolean] Ok?", {}},
        {"NEEDS: [text] Describe it", Kind::Text, "Describe it", {}},
        {"NEEDS: [String]", Kind::Text, "", {}},
        {"NEEDS: What next?", Kind::Text, "What next?", {}},
        {"NEEDS: [bool What next?", Kind::Text, "[bool What next?", {}},
        {"[bool] no prefix?", Kind::Bool, "no prefix?", {"yes", "no"}},
        {"", Kind::Text, "", {}},
    };
    for (const auto& c : cases) {
        const Condition got = condition::parse(c.line);
        EXPECT_EQ(got.kind, c.kind) << c.line;
        EXPECT_EQ(got.question, c.question) << c.line;
        // The answers follow from the kind: yes and no for Bool, the listed options for Choice,
        // and none for Text.
        EXPECT_EQ(got.answers(), c.answers) << c.line;
    }
}

}  // namespace
}  // namespace tolvo
