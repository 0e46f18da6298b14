#include "frame/safe_stream.hpp"

#include <ostream>
#include <string_view>

#include "records/transcript.hpp"

namespace tolvo::safe_stream {

TerminalSafeBuf::~TerminalSafeBuf() {
    try {
        pass_on();
    } catch (...) {
        // Cleanup never throws; a line that cannot be written is lost with the stream.
    }
}

TerminalSafeBuf::int_type TerminalSafeBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    pending_.push_back(ch);
    if (ch == '\n') pass_on();
    return c;
}

std::streamsize TerminalSafeBuf::xsputn(const char* s, std::streamsize n) {
    pending_.append(s, static_cast<std::size_t>(n));
    // Whole lines only: a character cut at a chunk's end must not turn into U+FFFD.
    if (pending_.find('\n') != std::string::npos) {
        const std::size_t end = pending_.rfind('\n') + 1;
        sink_ << transcript::terminal_safe(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end);
    }
    return n;
}

int TerminalSafeBuf::sync() {
    pass_on();
    sink_.flush();
    return sink_ ? 0 : -1;
}

void TerminalSafeBuf::pass_on() {
    if (pending_.empty()) return;
    sink_ << transcript::terminal_safe(pending_);
    pending_.clear();
}

}  // namespace tolvo::safe_stream
