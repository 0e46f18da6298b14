#include "frame/triage_cmd.hpp"

#include <fmt/core.h>

#include <optional>
#include <ostream>

#include "base/signals.hpp"
#include "config/operator.hpp"
#include "error.hpp"
#include "queue/queue_triage.hpp"
#include "text.hpp"

namespace tolvo::frame {

std::string triage_line(const RunRecord& rec) {
    return fmt::format("{} — {} · {} commits · {}", rec.id, rec.status.word(), rec.commits,
                       text::join(rec.models_used(), " → "));
}

void cmd_triage(Workspace& ws, const cli::TriageArgs& args, Console io) {
    // A triage run starts claude and the gate in process groups of their own, which a
    // terminal's Ctrl-C does not reach: from here on a stop event ends them and the run
    // closes cancelled. A second one ends everything within two seconds.
    signals::install();
    signals::exit_on_second_stop(kInterruptedStatus);
    if (!ws.has_checkout(args.repo)) throw Error(fmt::format("no such repository `{}`", args.repo));
    const operator_::Operator op = operator_::load_optional(ws.home).value_or(operator_::Operator{});
    const std::optional<RunRecord> rec = queue::triage_repo(ws, op, args.repo, args.focus, args.gate);
    if (rec) io.line("\n" + triage_line(*rec));
    if (signals::event() != signals::Event::none) throw QuietExit{kInterruptedStatus};
}

}  // namespace tolvo::frame
