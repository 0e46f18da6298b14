// Clipping a tool result, and keeping an endless output only as far as its clip can show it.
#include "ollama/turn_clip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text.hpp"

namespace tolvo::ollama_turn {
namespace {

std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

/// A text of `n` characters whose every position can be told apart.
std::string numbered(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + i % 26);
    return out;
}

TEST(ClipOutputTest, KeepsTheHeadAndTailOfALongText) {
    const std::string text = numbered(20000);
    EXPECT_EQ(clip_output(text), text.substr(0, 4000) + "\n… 4000 characters cut …\n" + text.substr(8000));
    EXPECT_EQ(clip_output(numbered(16000)), numbered(16000));
    EXPECT_EQ(clip_output(""), "");
}

TEST(ClipOutputTest, CountsCharactersNotBytes) {
    const std::string e = "\xC3\xA9";  // é, two bytes
    EXPECT_EQ(clip_output(repeat(e, 16000)), repeat(e, 16000));
    EXPECT_EQ(clip_output(repeat(e, 16001)), repeat(e, 4000) + "\n… 1 characters cut …\n" + repeat(e, 12000));
}

TEST(ClipOutputTest, PartsClipAsTheirJoinedText) {
    // However the text falls into parts, the clip is the clip of the whole.
    const std::vector<std::vector<std::size_t>> splits = {
        {0, 10, 0}, {3000, 3000, 3000}, {16000, 0, 1}, {20000}, {1, 40000, 1}, {12000, 4001}, {5, 5, 15991},
    };
    for (const auto& sizes : splits) {
        std::string whole;
        std::vector<KeptText> kept;
        for (std::size_t size : sizes) {
            const std::string part = numbered(whole.size() + size).substr(whole.size());
            whole += part;
            kept.push_back(KeptText::of(part));
        }
        std::vector<const KeptText*> parts;
        for (const KeptText& k : kept) parts.push_back(&k);
        EXPECT_EQ(clip_parts(parts), clip_output(whole)) << whole.size();
    }
}

TEST(KeptOutputTest, DecodesAsAWholeHoweverThePiecesAreCut) {
    // Two- to four-byte characters, a sequence cut short, a stray continuation byte, bytes that
    // never start a sequence: every cut point gives the lossy decoding of the whole.
    const std::string bytes = "a\xC3\xA9z\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82x\x80\xC0\xFF\xF0\x9F\x98";
    const std::string whole = text::lossy(bytes);
    for (std::size_t a = 0; a <= bytes.size(); ++a) {
        for (std::size_t b = a; b <= bytes.size(); ++b) {
            KeptOutput out;
            out.feed(std::string_view(bytes).substr(0, a));
            out.feed(std::string_view(bytes).substr(a, b - a));
            out.feed(std::string_view(bytes).substr(b));
            const KeptText text = out.finish();
            EXPECT_EQ(text.first(kClipAbove), whole) << a << "," << b;
            EXPECT_EQ(text.size(), text::width(whole));
        }
    }
}

TEST(KeptOutputTest, KeepsOnlyWhatTheClipShowsOfAnEndlessOutput) {
    KeptOutput out;
    const std::string chunk = numbered(65536);
    for (int i = 0; i < 80; ++i) out.feed(chunk);  // 5 MiB
    const KeptText text = out.finish();
    EXPECT_EQ(text.size(), 80u * 65536u);
    EXPECT_EQ(text.first(4000), chunk.substr(0, 4000));
    EXPECT_EQ(text.last(12000), chunk.substr(65536 - 12000));
    EXPECT_FALSE(text.blank());
    EXPECT_FALSE(text.ends_with_newline());
}

TEST(KeptOutputTest, TellsABlankTextAndAFinalLineFeed) {
    KeptOutput out;
    out.feed(repeat(" \t", 20000));
    out.feed("\n");
    const KeptText text = out.finish();
    EXPECT_TRUE(text.blank());
    EXPECT_TRUE(text.ends_with_newline());
    EXPECT_FALSE(KeptText::of(" x ").blank());
    EXPECT_TRUE(KeptText().empty());
}

}  // namespace
}  // namespace tolvo::ollama_turn
