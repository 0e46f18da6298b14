// Who a commit is made by: git's environment overrides over the repository's configuration,
// as git itself reads them (libgit2 reads only the configuration).
#include "git/identity.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>

#include "git/gx.hpp"
#include "text.hpp"

namespace tolvo::git {

namespace {

// An empty variable counts as unset, so `GIT_AUTHOR_NAME=` falls back to the configuration.
std::optional<std::string> env_value(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::optional<std::string> config_value(git_config* cfg, const char* key) {
    const char* v = nullptr;
    if (git_config_get_string(&v, cfg, key) != 0 || v == nullptr || *v == '\0') {
        git_error_clear();
        return std::nullopt;
    }
    // Copied because the text belongs to the config snapshot, which `signature` frees before it
    // uses the value.
    return std::string(v);
}

// The value of a run of ASCII digits the caller has checked (at most 15 of them).
long long number(std::string_view digits) { return static_cast<long long>(text::parse_decimal(digits).value()); }

// "+hhmm" / "-hh:mm" / "Z" into minutes east of UTC.
std::optional<int> parse_offset(std::string_view s) {
    if (s == "Z" || s == "z") return 0;
    if (s.size() < 5 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
    std::string digits;
    for (char c : s.substr(1)) {
        if (c == ':') continue;
        if (c < '0' || c > '9') return std::nullopt;
        digits.push_back(c);
    }
    // Colons were dropped above, so "+05:30" and "+0530" both leave "0530", which gives 5 * 60 +
    // 30 = 330; "-0800" gives -480.
    if (digits.size() != 4) return std::nullopt;
    const int minutes = static_cast<int>(number(std::string_view(digits).substr(0, 2)) * 60 +
                                         number(std::string_view(digits).substr(2)));
    return s[0] == '-' ? -minutes : minutes;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last: January and February belong to
    // the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and
    // 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 first to round down.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Adding -3 to an unsigned month wraps round to m - 3, so March is month 0 and January, with
    // +9, is month 10.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct GitTime {
    long long seconds = 0;
    int offset_minutes = 0;
};

// The forms of GIT_*_DATE we accept: git's internal "[@]<seconds> <+hhmm>" and ISO 8601
// "YYYY-MM-DD[T ]HH:MM:SS" with "Z" or a numeric offset.
std::optional<GitTime> parse_git_date(std::string_view s) {
    if (s.starts_with('@')) s.remove_prefix(1);
    // The limit of 15 digits keeps the value well inside a long long. An ISO date with a space
    // also has one at index 10, but its dashes fail the digit test and it goes on to the form
    // below.
    if (auto sp = s.find(' '); sp != std::string_view::npos && sp <= 15 && all_digits(s.substr(0, sp))) {
        auto off = parse_offset(s.substr(sp + 1));
        if (!off) return std::nullopt;
        return GitTime{number(s.substr(0, sp)), *off};
    }
    // Twenty is the 19 characters of date and time plus at least "Z"; the check also keeps the
    // fixed indexes in range.
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
        return std::nullopt;
    }
    const std::string_view parts[] = {s.substr(0, 4),  s.substr(5, 2),  s.substr(8, 2),
                                      s.substr(11, 2), s.substr(14, 2), s.substr(17, 2)};
    for (auto p : parts) {
        if (!all_digits(p)) return std::nullopt;
    }
    auto num = [](std::string_view p) { return static_cast<int>(number(p)); };
    // The offset must follow the seconds directly: a space before it makes `parse_offset` fail.
    auto off = parse_offset(s.substr(19));
    if (!off) return std::nullopt;
    const long long days = days_from_civil(num(parts[0]), static_cast<unsigned>(num(parts[1])),
                                           static_cast<unsigned>(num(parts[2])));
    const long long local = days * 86400 + num(parts[3]) * 3600 + num(parts[4]) * 60 + num(parts[5]);
    // Local time is ahead of UTC by the offset, so it is subtracted: 1970-01-01T01:00:00+01:00 is
    // 3600 - 60 * 60 = 0.
    return GitTime{local - *off * 60LL, *off};
}

}  // namespace

std::optional<Signature> signature(git_repository* repo, Role role) {
    const std::string prefix = role == Role::Author ? "GIT_AUTHOR_" : "GIT_COMMITTER_";
    auto name = env_value(prefix + "NAME");
    auto email = env_value(prefix + "EMAIL");
    // Name and e-mail fall back separately, so one may come from the environment and the other
    // from the configuration.
    if (!name || !email) {
        Config cfg;
        check(git_repository_config_snapshot(cfg.out(), repo));
        if (!name) name = config_value(cfg.get(), "user.name");
        if (!email) email = config_value(cfg.get(), "user.email");
    }
    if (!name || !email) return std::nullopt;
    Signature sig;
    // A date that is set but cannot be parsed throws instead of quietly becoming the current time.
    if (auto date = env_value(prefix + "DATE")) {
        auto t = parse_git_date(*date);
        if (!t) throw Error(fmt::format("{}DATE: `{}` is not a date git understands", prefix, *date));
        check(git_signature_new(sig.out(), name->c_str(), email->c_str(), t->seconds, t->offset_minutes));
    } else {
        check(git_signature_now(sig.out(), name->c_str(), email->c_str()));
    }
    return sig;
}

}  // namespace tolvo::git
