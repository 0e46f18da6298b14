// The lines of a streamed answer: the same lines however the bytes are cut on the way, line
// ends of both kinds, a last line without one, and the bounds.
#include "ollama/line_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ollama/client_error.hpp"

namespace tolvo::ollama {
namespace {

/// A source that hands out `bytes` at most `piece` bytes at a time.
auto source(const std::string& bytes, std::size_t piece) {
    return [bytes, piece, pos = std::size_t{0}](char* buffer, std::size_t size) mutable {
        const std::size_t n = std::min({piece, size, bytes.size() - pos});
        std::memcpy(buffer, bytes.data() + pos, n);
        pos += n;
        return n;
    };
}

std::vector<std::string> all_lines(LineReader& reader) {
    std::vector<std::string> out;
    while (std::optional<std::string> line = reader.next()) out.push_back(*line);
    return out;
}

TEST(OllamaLineReader, LinesComeOutWholeHoweverTheBytesArrive) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    const std::string long_line(20000, 'x');  // longer than the read buffer
    const Case cases[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nlast", {"a", "last"}},  // the last line may lack its line end
        {"\n\n  \n", {"", "", "  "}},
        {"a\r\r\n", {"a\r"}},  // only one "\r" goes
        {"a\rb\n", {"a\rb"}},
        {"\xc3\xa9t\xc3\xa9\n", {"\xc3\xa9t\xc3\xa9"}},
        {long_line + "\n" + long_line, {long_line, long_line}},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, LineReader::kBufferSize, std::size_t{100000}}) {
            LineReader reader(source(c.bytes, piece), 1 << 20);
            EXPECT_EQ(all_lines(reader), c.lines) << "piece " << piece;
            EXPECT_FALSE(reader.next());  // stays at its end
        }
    }
}

TEST(OllamaLineReader, ALineThatIsNotUtf8IsATransportFailure) {
    // A character cut between two reads is still one character.
    LineReader whole(source("\xc3\xa9\n", 1), 100);
    EXPECT_EQ(whole.next(), "\xc3\xa9");
    LineReader bad(source("ok\n\xff\xfe\n", 2), 100);
    EXPECT_EQ(bad.next(), "ok");
    try {
        bad.next();
        FAIL();
    } catch (const OllamaError& e) {
        EXPECT_EQ(e.kind(), OllamaError::Kind::Transport);
        EXPECT_EQ(e.display(), "ollama: stream did not contain valid UTF-8");
    }
}

TEST(OllamaLineReader, ALineLongerThanTheBoundIsRefused) {
    // Exactly the bound is fine, with or without its line end; one more byte is not.
    LineReader fits(source(std::string(10, 'a') + "\n" + std::string(10, 'b'), 4), 10);
    EXPECT_EQ(all_lines(fits), (std::vector<std::string>{std::string(10, 'a'), std::string(10, 'b')}));
    for (const std::string& bytes : {std::string(11, 'a') + "\n", std::string(11, 'a'), std::string(50000, 'a')}) {
        LineReader reader(source(bytes, 8192), 10);
        try {
            reader.next();
            FAIL() << bytes.size();
        } catch (const OllamaError& e) {
            EXPECT_EQ(e.kind(), OllamaError::Kind::Protocol);
            EXPECT_EQ(e.display(), "ollama: unexpected answer (a stream line is larger than 10 bytes)");
        }
    }
}

TEST(OllamaLineReader, TheWholeStreamIsBoundedBlankLinesAndLineEndsIncluded) {
    struct Case {
        std::string name;
        std::string unit;  ///< repeated without end
    };
    const Case cases[] = {
        {"blank lines", "\n"},   {"blank CRLF lines", "\r\n"}, {"lines of blanks", std::string(300, ' ') + "\n"},
        {"short lines", "ab\n"}, {"one endless line", "x"},
    };
    const std::size_t limit = 100000;
    for (const Case& c : cases) {
        // An endless source that counts what it handed out.
        std::size_t pulled = 0;
        auto endless = [&](char* buffer, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i) buffer[i] = c.unit[(pulled + i) % c.unit.size()];
            pulled += size;
            return size;
        };
        // The bound of a line is the stream's here: the stream's error comes first.
        LineReader reader(endless, limit * 2, limit);
        std::size_t lines = 0;
        try {
            while (reader.next()) ++lines;
            ADD_FAILURE() << c.name << ": the stream ended";
        } catch (const OllamaError& e) {
            EXPECT_EQ(e.display(), "ollama: unexpected answer (the answer is larger than 100000 bytes)") << c.name;
        }
        EXPECT_LE(reader.taken(), limit) << c.name;
        EXPECT_GT(reader.taken() + LineReader::kBufferSize, limit) << c.name;  // near the bound, not before
        EXPECT_LE(pulled, limit + LineReader::kBufferSize) << c.name;
        EXPECT_LE(lines * c.unit.size(), limit) << c.name;
    }
    // A stream of exactly the bound is read whole.
    LineReader exact(source(std::string(limit / 2, '\n'), 8192), 10, limit / 2);
    std::size_t n = 0;
    while (exact.next()) ++n;
    EXPECT_EQ(n, limit / 2);
    EXPECT_EQ(exact.taken(), limit / 2);
}

}  // namespace
}  // namespace tolvo::ollama
