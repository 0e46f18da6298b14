#pragma once
// What tolvo asks of the terminal it writes to: its width, whether colour is wanted there,
// and the colouring of the `error:` and `warning:` that begin our messages, as git and cargo
// colour theirs. Text bound for a pipe or a file is never touched.
#include <cstddef>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

namespace tolvo::terminal {

/// The columns of the terminal `fd` is; nullopt when `fd` is not a terminal or the terminal
/// reports no width.
std::optional<std::size_t> columns(int fd);

/// The colour rule: only on a terminal, and never while NO_COLOR is set to a non-empty value
/// (`no_color` is its value, null when unset).
bool colour_wanted(bool is_terminal, const char* no_color);

/// The rule applied to `fd` and this process's NO_COLOR.
bool colour(int fd);

/// A stream buffer that filters what is written through it on its way to a terminal: every
/// write reaches `take`, a flush reaches `flush`; a filter says what becomes of the bytes. A
/// failed `take` or `flush` fails the stream's write or flush.
class FilterBuf : public std::streambuf {
protected:
    /// Takes the bytes written; false when they could not be passed on.
    virtual bool take(std::string_view bytes) = 0;
    /// Passes on what the filter holds back and flushes its sink; false on failure.
    virtual bool flush() = 0;

    int_type overflow(int_type c) final;
    std::streamsize xsputn(const char* s, std::streamsize n) final;
    int sync() final;
};

/// A stream buffer that passes everything on to `sink` unchanged, except an `error:` or
/// `warning:` at the start of a line, which it paints bold red or bold yellow. Install it only
/// where colour is wanted. The prefix must reach it in one write to be painted; a flush while
/// a line's first bytes could still become one passes them on unpainted. One writer at a time,
/// as for any stream.
class PrefixPainter : public FilterBuf {
public:
    explicit PrefixPainter(std::streambuf* sink) : sink_(sink) {}
    ~PrefixPainter() override;

protected:
    bool take(std::string_view s) override;
    bool flush() override;

private:
    void decide();
    bool put(std::string_view s);

    std::streambuf* sink_;
    bool line_start_ = true;  ///< the next byte begins a line
    std::string head_;        ///< a line's first bytes, while they could still be a prefix
    bool failed_ = false;
};

/// Paints the prefixes of what `stream` writes from construction to destruction, when `on`.
class PaintedStream {
public:
    PaintedStream(std::ostream& stream, bool on);
    ~PaintedStream();
    PaintedStream(const PaintedStream&) = delete;
    PaintedStream& operator=(const PaintedStream&) = delete;

private:
    std::ostream& stream_;
    std::optional<PrefixPainter> painter_;
    std::streambuf* previous_ = nullptr;
};

}  // namespace tolvo::terminal
