#pragma once
// Output bound for a terminal, made safe line by line: text read from files someone else
// wrote (task titles and bodies) is shown there, never obeyed.
#include <iosfwd>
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

}  // namespace tolvo::safe_stream
