#pragma once
// The lines of a streamed answer, read through a fixed buffer as the bytes arrive. Each line
// is bounded, and so is the whole stream, so a server that never ends a line, or sends blank
// lines without end, cannot keep the reader busy or fill the memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvo::ollama {

class LineReader {
public:
    /// Reads at most this many bytes from the source at a time.
    static constexpr std::size_t kBufferSize = 8192;

    /// `read(buffer, size)` gives up to `size` bytes, 0 at the end, or throws. A line longer
    /// than `max_line` bytes is refused, and so is a stream longer than `max_stream` bytes.
    LineReader(std::function<std::size_t(char*, std::size_t)> read, std::size_t max_line,
               std::size_t max_stream = SIZE_MAX);

    /// The next line without its final "\n" and then its final "\r"; the last line may lack
    /// its "\n". None at the end. Throws OllamaError `Transport` "stream did not contain valid
    /// UTF-8" for a line that is not UTF-8, `Protocol` "a stream line is larger than {limit}"
    /// past the line's bound, `OllamaError::too_large` of `max_stream` once the lines taken,
    /// blank ones and line ends included, would go past it, or whatever the source throws. The
    /// source is never asked for more than `max_stream` bytes and one buffer.
    std::optional<std::string> next();

    /// The bytes taken into lines so far, line ends included.
    std::size_t taken() const { return taken_; }

private:
    std::function<std::size_t(char*, std::size_t)> read_;
    std::size_t max_line_;
    std::size_t max_stream_;
    std::size_t taken_ = 0;
    char buffer_[kBufferSize];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

}  // namespace tolvo::ollama
