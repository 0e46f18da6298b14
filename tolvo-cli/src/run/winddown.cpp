#include "run/winddown.hpp"

#include <fmt/core.h>

#include "error.hpp"
#include "followup.hpp"
#include "git/work_todo.hpp"
#include "records/record_dir.hpp"
#include "run/state.hpp"
#include "run/sweep.hpp"
#include "run/turn.hpp"
#include "text.hpp"

namespace tolvo::run {

namespace {

// Bounds the reply in the log line only; the final text keeps it whole.
constexpr std::size_t kReplyLogMax = 400;

}  // namespace

std::string summary_prompt(std::string_view gate) {
    // The three labels are only a request: ask_summary stores any reply that is not blank, without
    // looking for them.
    return fmt::format(
        "You are out of turns: the gate `{}` still fails and no more work will be done in this run. Do not use any "
        "tool "
        "and do not change anything. Reply with a short summary in exactly three parts:\nDONE: what you completed\n"
        "LEFT: what remains\nWHY: why you could not finish",
        gate);
}

void ask_summary(RunState& state, const std::string& model) noexcept {
    try {
        record::log(state.run_dir, "out of turns — asking for a summary");
        const TurnOutcome out = model_turn(state, model, summary_prompt(state.options.gate));
        // Added before the reply is judged, because a failed or blank turn may have cost money
        // too.
        state.cost_usd += out.cost_usd;
        state.record.usage.add_assign(out.usage);
        std::string_view reply = text::trim(out.final_text);
        if (reply.empty() || !out.ok()) return;
        state.final_text = fmt::format("STALLED: out of turns.\n\n{}", reply);
        state.record.verdict = "stalled";
        record::log(state.run_dir, fmt::format("tolvo: {}", text::clip(reply, kReplyLogMax)));
        // Comes after the verdict is set, so that the saved record carries it.
        checkpoint(state);
    } catch (...) {
        // Only formatting or logging can get here: the run goes on without its summary.
    }
}

std::string shipped_line(clock::Timestamp now, std::string_view title, std::string_view run_id) {
    return fmt::format("- {} · {} · run {}", clock::day_stamp(now), title, run_id);
}

void close_todo_item(RunState& state, clock::Timestamp now) noexcept {
    try {
        if (!state.task || !state.task->source.starts_with("todo:")) return;
        if (state.last_gate != true || !state.record.verdict.empty() || state.stopped) return;
        // A run that split its task into subtasks has not finished the item.
        if (!followup::parse_subtasks(state.final_text).empty()) return;
        const Task& t = *state.task;
        const std::string key = t.source.substr(std::string_view("todo:").size());
        const std::string message = fmt::format("TODO.md: {}.\n\nThe runner closes the item its run passed.\n\n{}",
                                                t.title, trailer_lines(state.record.id, state.record.task));
        // The inner handler logs why the closing failed; the outer one also catches a failure of
        // that logging.
        try {
            std::optional<std::string> note = git::work::close_todo_item(state.work_dir, state.base.value_or(""), key,
                                                                         shipped_line(now, t.title, state.record.id),
                                                                         message);
            record::log(state.run_dir,
                        note ? fmt::format("TODO.md: {}", *note)
                             : std::string("TODO.md: the item is not on the branch nor in its base — left alone"));
        } catch (const std::exception& e) {
            record::log(state.run_dir, fmt::format("TODO.md: closing the item failed: {}", to_error(e).message()));
        }
    } catch (...) {
        // Only formatting or logging can get here: the run is pushed without the closing.
    }
}

}  // namespace tolvo::run
