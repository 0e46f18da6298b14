#include "queue/daemon_state.hpp"

#include <fmt/core.h>

#include <array>
#include <functional>
#include <set>
#include <utility>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "json.hpp"

namespace tolvo::daemon {

namespace {

/// Far more than six day stamps and a review-debt list of every repository take.
constexpr std::size_t kMaxStateBytes = std::size_t{1} << 20;

using StateSetter = std::function<void(DaemonState&, const json::Value&)>;

StateSetter day(std::string DaemonState::*member) {
    return [member](DaemonState& s, const json::Value& v) { s.*member = v.as_string(); };
}

void repos(DaemonState& s, const json::Value& v) {
    std::vector<std::string> names;
    for (const auto& item : v.as_array()) names.push_back(item.as_string());
    s.last_review_debt_repos = std::move(names);
}

// The fields in declaration order, which is also the order of the array form.
const std::array<std::pair<std::string_view, StateSetter>, 6>& fields() {
    static const std::array<std::pair<std::string_view, StateSetter>, 6> table = {{
        {"last_triage_day", day(&DaemonState::last_triage_day)},
        {"last_review_day", day(&DaemonState::last_review_day)},
        {"last_review_debt_day", day(&DaemonState::last_review_debt_day)},
        {"last_review_debt_repos", repos},
        {"last_pathological_day", day(&DaemonState::last_pathological_day)},
        {"last_stale_day", day(&DaemonState::last_stale_day)},
    }};
    return table;
}

/// The field a key names; the older name of the triage day counts as the same key.
const StateSetter* setter_for(std::string_view key, std::string_view& canonical) {
    if (key == "last_scout_day") key = "last_triage_day";
    for (const auto& [name, set] : fields()) {
        if (key == name) {
            canonical = name;
            return &set;
        }
    }
    return nullptr;
}

DaemonState from_value(const json::Value& v) {
    DaemonState s;
    if (v.is_array()) {
        const auto& items = v.as_array();
        if (items.size() > fields().size()) throw Error("too many fields");
        for (std::size_t i = 0; i < items.size(); ++i) fields()[i].second(s, items[i]);
        return s;
    }
    if (!v.is_object()) throw Error("not a daemon state");
    std::set<std::string_view> seen;
    for (const auto& [key, value] : v.as_object()) {
        std::string_view canonical;
        const StateSetter* set = setter_for(key, canonical);
        if (set == nullptr) continue;
        if (!seen.insert(canonical).second) throw Error("duplicate field");
        (*set)(s, value);
    }
    return s;
}

}  // namespace

std::filesystem::path state_path(const std::filesystem::path& home) { return workspace::daemon_state_path(home); }

DaemonState DaemonState::parse(std::string_view text) {
    try {
        json::ParseOptions keep;
        keep.allow_duplicate_keys = true;  // a repeated key is judged here, by the rule above
        return from_value(json::parse(text, keep));
    } catch (const Error&) {
        return {};
    }
}

DaemonState DaemonState::load(const std::filesystem::path& home) {
    std::string text;
    try {
        text = fsutil::read_regular(state_path(home), kMaxStateBytes);
    } catch (const Error&) {
        return {};
    }
    return parse(text);
}

std::string DaemonState::to_json() const {
    json::Value v = json::Value::object();
    v.set("last_triage_day", last_triage_day);
    v.set("last_review_day", last_review_day);
    v.set("last_review_debt_day", last_review_debt_day);
    v.set("last_review_debt_repos", json::Value::strings(last_review_debt_repos));
    v.set("last_pathological_day", last_pathological_day);
    v.set("last_stale_day", last_stale_day);
    return json::dump(v, json::Style::Pretty);
}

void DaemonState::save(const std::filesystem::path& home) const noexcept {
    // Either failure leaves the old file, so today's chores come due again at the next tick.
    const auto logged = [](const std::function<std::string()>& line) noexcept {
        try {
            log::error(log::target::daemon, "{}", line());
        } catch (...) {
            // A log line that cannot be written is dropped.
        }
    };
    std::string text;
    try {
        text = to_json();
    } catch (const std::exception& e) {
        logged([&] { return fmt::format("daemon state could not be serialised: {}", to_error(e).message()); });
        return;
    }
    const std::filesystem::path path = state_path(home);
    try {
        // Replaced whole: a daemon killed during the save leaves yesterday's stamps, never
        // an empty file that makes every chore due again.
        fsutil::write_atomic(path, text, "json.tmp");
    } catch (const std::exception& e) {
        logged([&] {
            return fmt::format(
                "daemon state not saved to {}: {} — today's chores will repeat on every tick until this write "
                "succeeds",
                path.string(), to_error(e).message());
        });
    }
}

}  // namespace tolvo::daemon
