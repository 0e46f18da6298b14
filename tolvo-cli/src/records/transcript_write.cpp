#include "records/transcript_write.hpp"

#include <fmt/core.h>

#include "base/fsutil.hpp"
#include "base/fsutil_cap.hpp"
#include "base/log.hpp"
#include "json.hpp"

namespace tolvo::transcript {

namespace fs = std::filesystem;

namespace {

/// An event of tolvo's own: readers of the transcript know no such type and pass over it.
json::Value tolvo_event(std::string_view subtype) {
    json::Value event = json::Value::object();
    event.set("type", "tolvo");
    event.set("subtype", subtype);
    return event;
}

/// `line` and "\n", in a string of just that size: a line may be tens of megabytes, and
/// appending the line end to a copy of it would double that copy's room.
std::string with_line_end(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole += line;
    whole += '\n';
    return whole;
}

}  // namespace

std::string truncated_event(std::uint64_t cap) {
    json::Value event = tolvo_event("truncated");
    event.set("text", fmt::format("… truncated: transcript.jsonl reached {}; later events are left out but for each "
                                  "turn's final result event",
                                  fsutil::size_text(cap)));
    return json::dump(event);
}

std::string cut_event(std::string_view kept, std::uint64_t bytes) {
    json::Value event = tolvo_event("cut");
    event.set("bytes", bytes);
    event.set("kept", kept);
    return json::dump(event);
}

bool append(const fs::path& transcript, std::string_view line, std::uint64_t cap) {
    const std::string whole = with_line_end(line);
    static const std::string kMarker = truncated_event(kTranscriptCap) + "\n";
    try {
        std::string other;
        if (cap != kTranscriptCap) other = truncated_event(cap) + "\n";
        const std::string& marker = cap == kTranscriptCap ? kMarker : other;
        return fsutil::append_capped(transcript, whole, cap, marker) == fsutil::Capped::Written;
    } catch (...) {
        // The transcript never stops a turn; the line is lost.
        ::tolvo::log::caught(::tolvo::log::target::transcript, ::tolvo::log::Level::Debug, "a line not kept in {}",
                             transcript.native());
        return true;
    }
}

void append_past_cap(const fs::path& transcript, std::string_view line) {
    const std::string whole = with_line_end(line);
    try {
        fsutil::append_capped(transcript, whole, 0, {}, true);
    } catch (...) {
        ::tolvo::log::caught(::tolvo::log::target::transcript, ::tolvo::log::Level::Debug, "a line not kept in {}",
                             transcript.native());
    }
}

}  // namespace tolvo::transcript
