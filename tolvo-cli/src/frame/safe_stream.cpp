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

bool TerminalSafeBuf::take(std::string_view bytes) {
    pending_.append(bytes);
    // Whole lines only: a character cut at a chunk's end must not turn into U+FFFD.
    if (bytes.find('\n') != std::string_view::npos) {
        const std::size_t end = pending_.rfind('\n') + 1;
        sink_ << transcript::terminal_safe(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end);
    }
    return static_cast<bool>(sink_);
}

bool TerminalSafeBuf::flush() {
    pass_on();
    sink_.flush();
    return static_cast<bool>(sink_);
}

void TerminalSafeBuf::pass_on() {
    if (pending_.empty()) return;
    sink_ << transcript::terminal_safe(pending_);
    pending_.clear();
}

SafeStream::SafeStream(std::ostream& stream, bool on) : stream_(stream) {
    if (!on) return;
    sink_.emplace(stream.rdbuf());
    filter_.emplace(*sink_);
    previous_ = stream.rdbuf(&*filter_);
}

SafeStream::~SafeStream() {
    if (previous_ == nullptr) return;
    stream_.flush();
    stream_.rdbuf(previous_);
}

}  // namespace tolvo::safe_stream
