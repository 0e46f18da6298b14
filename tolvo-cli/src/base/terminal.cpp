/*
 * Reports a terminal's width and whether it wants colour, and paints message labels at line starts
 * on their way to a stream's real buffer. FilterBuf sets up no put area, so single characters and
 * blocks alike arrive at take. There PrefixPainter holds a line's first bytes in head_ until
 * decide settles them, then passes the rest straight on. Once a write fails, failed_ stays set and
 * later calls report failure.
 */
#include "base/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

namespace tolvo::terminal {

namespace {

struct Label {
    std::string_view plain;
    std::string_view painted;
};

// Bold red and bold yellow, as git and cargo show them.
constexpr std::array kLabels{
    Label{"error:", "\x1b[1;31merror:\x1b[0m"},
    Label{"warning:", "\x1b[1;33mwarning:\x1b[0m"},
};

}  // namespace

std::optional<std::size_t> columns(int fd) {
    winsize ws{};
    if (::isatty(fd) != 1 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
    return ws.ws_col;
}

bool colour_wanted(bool is_terminal, const char* no_color) {
    return is_terminal && (no_color == nullptr || *no_color == '\0');
}

bool colour(int fd) { return colour_wanted(::isatty(fd) == 1, std::getenv("NO_COLOR")); }

PrefixPainter::~PrefixPainter() {
    // Cleanup never throws; the bytes of an undecided line start go on as they are.
    if (!head_.empty()) put(head_);
}

FilterBuf::int_type FilterBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return take(std::string_view(&ch, 1)) ? c : traits_type::eof();
}

std::streamsize FilterBuf::xsputn(const char* s, std::streamsize n) {
    return take(std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
}

int FilterBuf::sync() { return flush() ? 0 : -1; }

bool PrefixPainter::flush() {
    if (!head_.empty()) {
        put(head_);
        head_.clear();
        // The released bytes have begun the line, so what follows is not its start: after `err`
        // and a flush, `or:` goes out unpainted.
        line_start_ = false;
    }
    if (sink_->pubsync() != 0) failed_ = true;
    return !failed_;
}

bool PrefixPainter::take(std::string_view s) {
    while (!s.empty() && !failed_) {
        if (line_start_) {
            // Collect the line's first bytes until they are a label, or can no longer be one.
            std::size_t used = 0;
            while (used < s.size() && line_start_) {
                head_ += s[used++];
                // A line that ends undecided, such as `err` and a newline, goes out here with
                // line_start_ still true for the next line; decide would clear it.
                if (head_.back() == '\n') {
                    put(head_);
                    head_.clear();
                    continue;
                }
                decide();
            }
            s.remove_prefix(used);
            continue;
        }
        const std::size_t nl = s.find('\n');
        const std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
        put(s.substr(0, end));
        if (nl != std::string_view::npos) line_start_ = true;
        s.remove_prefix(end);
    }
    return !failed_;
}

void PrefixPainter::decide() {
    bool could_be = false;
    for (const Label& l : kLabels) {
        if (head_ == l.plain) {
            put(l.painted);
            head_.clear();
            line_start_ = false;
            return;
        }
        could_be = could_be || l.plain.starts_with(head_);
    }
    // head_ keeps its bytes, even across calls: `w` can still become `warning:`, while `wx` fits
    // no label and is put out below.
    if (could_be) return;
    put(head_);
    head_.clear();
    line_start_ = false;
}

bool PrefixPainter::put(std::string_view s) {
    const auto n = static_cast<std::streamsize>(s.size());
    if (sink_->sputn(s.data(), n) != n) failed_ = true;
    return !failed_;
}

PaintedStream::PaintedStream(std::ostream& stream, bool on) : stream_(stream) {
    if (!on) return;
    painter_.emplace(stream.rdbuf());
    previous_ = stream.rdbuf(&*painter_);
}

PaintedStream::~PaintedStream() {
    if (previous_ == nullptr) return;
    // Held bytes must leave while the painter is still installed; the old buffer then goes back
    // before painter_ is destroyed, so the stream never points at a dead buffer.
    stream_.flush();
    stream_.rdbuf(previous_);
}

}  // namespace tolvo::terminal
