#pragma once
// The lines of a streamed answer, read through a fixed buffer as the bytes arrive, each one
// bounded so a server that never ends a line cannot fill the memory.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tolvo::ollama {

class LineReader {
public:
    /// Reads at most this many bytes from the source at a time.
    static constexpr std::size_t kBufferSize = 8192;

    /// `read(buffer, size)` gives up to `size` bytes, 0 at the end, or throws. A line longer
    /// than `max_line` bytes is refused.
    LineReader(std::function<std::size_t(char*, std::size_t)> read, std::size_t max_line);

    /// The next line without its final "\n" and then its final "\r"; the last line may lack
    /// its "\n". None at the end. Throws OllamaError `Transport` "stream did not contain valid
    /// UTF-8" for a line that is not UTF-8, `Protocol` "a stream line is larger than {limit}"
    /// past the bound, or whatever the source throws.
    std::optional<std::string> next();

private:
    std::function<std::size_t(char*, std::size_t)> read_;
    std::size_t max_line_;
    char buffer_[kBufferSize];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

}  // namespace tolvo::ollama
