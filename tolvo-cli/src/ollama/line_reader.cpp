/*
 * Cuts a byte stream into lines: each call of `next` drains the buffer left by the call before,
 * refills it from the source when it is used up, and joins pieces until a line end or the end of
 * the stream. The position, end flag and running total stay in the object between calls.
 */
#include "ollama/line_reader.hpp"

#include <fmt/core.h>

#include <cstring>
#include <utility>

#include "base/fsutil.hpp"
#include "ollama/client_error.hpp"
#include "text.hpp"

namespace tolvo::ollama {

LineReader::LineReader(std::function<std::size_t(char*, std::size_t)> read, std::size_t max_line,
                       std::size_t max_stream)
    : read_(std::move(read)), max_line_(max_line), max_stream_(max_stream) {}

std::optional<std::string> LineReader::next() {
    std::string line;
    bool ended = false;
    while (!ended) {
        if (start_ == end_) {
            if (!eof_) {
                start_ = 0;
                end_ = read_(buffer_, sizeof buffer_);
                eof_ = end_ == 0;
            }
            if (eof_) {
                // A blank line still holds its "\n" here, so empty means nothing was left.
                if (line.empty()) return std::nullopt;
                break;
            }
        }
        const char* from = buffer_ + start_;
        const auto* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
        const std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - from) + 1 : end_ - start_;
        // With a limit of 10, ten bytes plus "\n" pass, but an eleventh other byte throws; a "\r"
        // counts.
        if (line.size() + n > max_line_ + (nl != nullptr ? 1 : 0)) {
            throw OllamaError::protocol(fmt::format("a stream line is larger than {}", fsutil::size_text(max_line_)));
        }
        if (n > max_stream_ - taken_) throw OllamaError::too_large(max_stream_);
        taken_ += n;
        line.append(from, n);
        start_ += n;
        ended = nl != nullptr;
    }
    // Checked on the whole line, since a character may be split between two reads.
    if (!text::is_utf8(line)) throw OllamaError::transport("stream did not contain valid UTF-8");
    if (line.ends_with('\n')) line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

}  // namespace tolvo::ollama
