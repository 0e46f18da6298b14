#pragma once
// Reading a run's `transcript.jsonl` back as turns a person can follow, and choosing which run
// a record command means.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::transcript {

/// One tool call of a turn and what came back.
struct TranscriptCall {
    std::string id;
    std::string name;
    std::string input;                  ///< the call's input as compact JSON; empty when absent
    std::optional<std::string> result;  ///< the text of its tool result
    bool is_error = false;
};

/// One model turn: from the previous result event to this one's.
struct TranscriptTurn {
    std::uint32_t number = 1;
    std::optional<double> cost;
    bool unfinished = false;  ///< the transcript ended before the turn's result event
    std::string user_text;
    std::string prose;
    std::vector<TranscriptCall> calls;
    std::optional<std::string> result;
};

struct Transcript {
    std::vector<TranscriptTurn> turns;
    bool broken = false;  ///< a line was not JSON, or the last line lacked its line break
};

/// The turns of a transcript text.
Transcript parse(std::string_view text);

/// The turns as text, ending with the broken-line note when the mark is set.
std::string render_turns(const Transcript& t);

/// Streams "run {id}", an empty line and the rendered turns of the run's transcript to `take`:
/// the file is read in pieces of `piece` bytes, and a turn is handed over as soon as no later
/// line can change it (a tool result may still land in the turn before the one it arrives
/// in), so memory holds one line and two turns' shown text, never the file. The text is the
/// same as `render_turns(parse(whole file))`. Throws Error "run {id} has no transcript (gone,
/// or from before transcripts)" before handing over anything when the file cannot be read, is
/// not a regular file or is not UTF-8.
void render_to(const std::filesystem::path& home, std::string_view id,
               const std::function<void(std::string_view)>& take, std::size_t piece = std::size_t{128} << 10);

/// `render_to` collected into one text.
std::string render(const std::filesystem::path& home, std::string_view id);

/// The run a command means: a given id when it is a run id (not checked to exist), else the
/// error "not a run id"; without one the newest run, else the error "no runs yet".
std::string resolve_run(const std::filesystem::path& home, const std::optional<std::string>& id);

/// The run `transcript` means: none → the newest run; a run id with a run directory → that;
/// anything else → the commit it names in the repository containing `cwd`, through the
/// commit's `Tolvo-Run:` trailer. Throws the messages of the transcript command.
std::string resolve_what(const std::filesystem::path& home, const std::optional<std::string>& what,
                         const std::filesystem::path& cwd);

/// `s` made safe to show on a terminal: control characters other than line feed and tab
/// (C0, DEL and C1), the line and paragraph separators U+2028/U+2029 and invalid UTF-8 become
/// U+FFFD, so text from outside (a model, a task file) cannot send escape sequences.
std::string terminal_safe(std::string_view s);

}  // namespace tolvo::transcript
