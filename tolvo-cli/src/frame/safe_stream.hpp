#pragma once
// Output bound for a terminal, made safe line by line: text read from files someone else
// wrote (task titles and bodies) is shown there, never obeyed.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/terminal.hpp"

namespace tolvo::safe_stream {

/// A stream buffer for text bound for a terminal: whole lines go on to `sink` with their
/// control characters shown as U+FFFD (`transcript::terminal_safe`), so a title or body read
/// from a task file cannot send escape sequences. A line still open goes on at a flush or
/// when the buffer is destroyed.
class TerminalSafeBuf : public terminal::FilterBuf {
public:
    explicit TerminalSafeBuf(std::ostream& sink) : sink_(sink) {}
    ~TerminalSafeBuf() override;

protected:
    bool take(std::string_view bytes) override;
    bool flush() override;

private:
    void pass_on();
    std::ostream& sink_;
    std::string pending_;
};

/// Makes what `stream` writes terminal-safe from construction to destruction, when `on`: a
/// TerminalSafeBuf in front of the buffer the stream has, which gets the filtered lines.
class SafeStream {
public:
    SafeStream(std::ostream& stream, bool on);
    ~SafeStream();
    SafeStream(const SafeStream&) = delete;
    SafeStream& operator=(const SafeStream&) = delete;

private:
    std::ostream& stream_;
    std::optional<std::ostream> sink_;
    std::optional<TerminalSafeBuf> filter_;
    std::streambuf* previous_ = nullptr;
};

}  // namespace tolvo::safe_stream
