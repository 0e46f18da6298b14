#pragma once
// Notifications for the person: a title, a body and whether the run passed. `send` is the one
// delivery point of the program and delivers nothing yet; every notification is built in full
// and dropped there. It lives beside the run engine rather than with the queue because every
// sender (the run's close-out, the run command, the queue and the daemon's chores) sits at
// the run engine or above it.
#include <string>
#include <string_view>

namespace tolvo::record {
struct RunRecord;
}

namespace tolvo::notify {

/// What `send` is handed.
struct Notification {
    std::string title;
    std::string body;
    bool passed = false;

    bool operator==(const Notification&) const = default;
};

/// The delivery hook: completes at once without any effect. Never fails.
void send(std::string_view title, std::string_view body, bool passed) noexcept;

/// The notification of a finished run: "tolvo: {repo} {status}", and "{commits} commits[,
/// pushed {branch}] · ${cost:.2}\n{detail}", passed exactly when the status is "passed".
Notification run_notification(const record::RunRecord& rec);

/// Builds the run's notification and sends it. Never fails.
void run_outcome(const record::RunRecord& rec) noexcept;

}  // namespace tolvo::notify
