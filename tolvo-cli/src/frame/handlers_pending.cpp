// Commands whose flow is not built yet. Each stub goes when its command's module defines
// the real handler.
#include "frame/handlers_pending.hpp"

#include <string>

#include "error.hpp"

namespace tolvo::frame {

namespace {
[[noreturn]] void pending(const char* word) { throw Error(std::string("`tolvo ") + word + "` is not built yet"); }
}  // namespace

void cmd_triage(Workspace&, const cli::TriageArgs&, Console) { pending("triage"); }
void cmd_plan(Workspace&, const cli::PlanArgs&, Console) { pending("plan"); }

}  // namespace tolvo::frame
