#include "run/notify.hpp"

#include <fmt/core.h>

#include "records/record.hpp"

namespace tolvo::notify {

void send(std::string_view, std::string_view, bool) noexcept {}

Notification run_notification(const record::RunRecord& rec) {
    std::string commits = rec.pushed ? fmt::format(" commits, pushed {}", rec.branch) : std::string(" commits");
    return Notification{fmt::format("tolvo: {} {}", rec.repo, rec.status.word()),
                        fmt::format("{}{} · ${:.2f}\n{}", rec.commits, commits, rec.cost_usd, rec.detail),
                        rec.status == RunStatus::Passed};
}

void run_outcome(const record::RunRecord& rec) noexcept {
    try {
        Notification n = run_notification(rec);
        send(n.title, n.body, n.passed);
    } catch (...) {
        // Building two short texts can only fail on memory; a notice is not worth a run.
    }
}

}  // namespace tolvo::notify
