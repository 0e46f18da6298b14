// Commands whose flow is not built yet. Each stub goes when its command's module defines
// the real handler.
#include "frame/handlers_pending.hpp"

#include <string>

#include "error.hpp"

namespace tolvo::frame {

namespace {
[[noreturn]] void pending(const char* word) { throw Error(std::string("`tolvo ") + word + "` is not built yet"); }
}  // namespace

void cmd_status(Workspace&, const cli::StatusArgs&, Console) { pending("status"); }
void cmd_loop(Workspace&, const cli::LoopArgs&, Console) { pending("loop"); }
void cmd_triage(Workspace&, const cli::TriageArgs&, Console) { pending("triage"); }
void cmd_plan(Workspace&, const cli::PlanArgs&, Console) { pending("plan"); }
void cmd_bench(Workspace&, const cli::BenchArgs&, Console) { pending("bench"); }
void cmd_route(Workspace&, const cli::RouteArgs&, Console) { pending("route"); }
void cmd_db(Workspace&, const cli::DbCommand&, Console) { pending("db"); }
void cmd_learn(Workspace&, const cli::LearnArgs&, Console) { pending("learn"); }
void cmd_ollama(Workspace&, const cli::OllamaCommand&, Console) { pending("ollama"); }

}  // namespace tolvo::frame
