// The receive-pack client: the advertisement, the per-ref decisions and the conversation.
#include "git/push.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "error.hpp"
#include "git/gx.hpp"
#include "git/net.hpp"
#include "git/push_pack.hpp"
#include "git/push_report.hpp"
#include "git/push_transport.hpp"
#include "git/repo.hpp"
#include "text.hpp"

namespace tolvo::git::push {

namespace {

// Stands for the old id in the command for a ref the remote does not have yet.
constexpr std::string_view kZeroHex = "0000000000000000000000000000000000000000";

/// Reads the advertisement's data packets up to its flush.
std::vector<std::string> advertisement_lines(Connection& conn) {
    std::vector<std::string> lines;
    for (;;) {
        pktline::Packet packet = conn.reader().next();
        switch (packet.kind) {
        case pktline::Packet::Kind::Flush: return lines;
        case pktline::Packet::Kind::Data:
            // A remote can refuse the whole conversation with an "ERR " packet in place of a ref
            // line; its text becomes the error.
            if (packet.payload.starts_with("ERR ")) {
                throw Error(fmt::format("remote error: {}",
                                        text::trim(text::lossy(std::string_view(packet.payload).substr(4)))));
            }
            lines.push_back(std::move(packet.payload));
            break;
        case pktline::Packet::Kind::End: {
            // The input ended before the flush, so the list may be incomplete and is not used.
            // What the transport knows of the hang-up is preferred to the generic message.
            std::string why = conn.hang_up_reason();
            throw Error(why.empty() ? std::string("the remote end hung up unexpectedly") : why);
        }
        default: break;
        }
    }
}

// Two absent ids count as equal, which is how a lease on a missing ref matches a ref the remote
// does not list.
bool same(const std::optional<Oid>& a, const std::optional<Oid>& b) { return a == b; }

/// The remote's answer. When it hung up while the request was being written (`sending`), what
/// it said before it did (a refused pack's report and messages, a refusal of every ref); when
/// nothing readable came, throws `sending` with what the transport knows of the hang-up.
Report answer(Connection& conn, bool side_band, const HungUp* sending) {
    // The request went out whole, so a failure to read the report is passed on to the caller as it
    // is.
    if (sending == nullptr) return report_lines(conn.reader(), side_band);
    Report report;
    try {
        report = report_lines(conn.reader(), side_band);
    } catch (const Error&) {
        // Nothing readable came before the end: the broken write is all there is to say.
    }
    if (!report.lines.empty() || !report.said.empty()) return report;
    const std::string why = conn.hang_up_reason();
    if (why.empty()) throw Error(*sending);
    throw Error(fmt::format("{}; {}", sending->message(), why));
}

}  // namespace

// Takes one capability off the front of `rest`, which the caller passes again until none comes
// back. From " atomic agent=x" the first call returns "atomic" and leaves " agent=x"; the spaces
// in front are skipped by the next call.
std::optional<std::string> next_capability(std::string_view& rest) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return std::nullopt;
    }
    std::size_t end = rest.find(' ', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view token = rest.substr(start, end - start);
    rest.remove_prefix(end);
    std::size_t eq = token.find('=');
    if (eq == std::string_view::npos) return text::lossy(token);
    return text::lossy(token.substr(0, eq)) + "=" + text::lossy(token.substr(eq + 1));
}

// A name matches alone or when followed by "=value": "agent" matches "agent=x", but "side-band"
// does not match "side-band-64k". The size test comes before the indexing so that c[name.size()]
// is a character of the string.
bool has_capability(const std::vector<std::string>& capabilities, std::string_view name) {
    return std::any_of(capabilities.begin(), capabilities.end(), [&](const std::string& c) {
        return c == name || (c.size() > name.size() && c.starts_with(name) && c[name.size()] == '=');
    });
}

Advertisement parse_advertisement(const std::vector<std::string>& lines) {
    Advertisement ad;
    bool first = true;
    for (const std::string& raw : lines) {
        std::string_view line = raw;
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        // `first` stays true here, so the line after the version is still the one whose
        // capabilities are read.
        if (first && line == "version 1") continue;
        std::size_t nul = line.find('\0');
        // The first ref line carries the capabilities after a NUL. A NUL in a later line just ends
        // its ref part, and what follows is dropped.
        if (nul != std::string_view::npos) {
            if (first) {
                std::string_view rest = line.substr(nul + 1);
                while (auto cap = next_capability(rest)) ad.capabilities.push_back(std::move(*cap));
            }
            line = line.substr(0, nul);
        }
        first = false;
        // 40 digits, a space and at least one character of name make 42; the check also keeps the
        // fixed offsets below in range.
        if (line.size() < 42 || line[40] != ' ') {
            throw Error(fmt::format("invalid ref advertisement line `{}`", text::lossy(line)));
        }
        std::optional<Oid> id = Oid::parse(line.substr(0, 40));
        if (!id) throw Error(fmt::format("invalid ref advertisement line `{}`", text::lossy(line)));
        std::string name = text::lossy(line.substr(41));
        if (id->is_zero()) continue;  // the capabilities placeholder of an empty repository
        if (name.ends_with("^{}")) {
            name.resize(name.size() - 3);
        }
        ad.refs[name] = *id;
    }
    return ad;
}

// Sorts the updates into those settled without asking the remote and those to send as commands.
// The lease is tested first, so an update whose lease fails is reported stale even if the ref
// already holds the new id.
Plan classify(const std::vector<RefUpdate>& updates, const AdvertisedMap& advertised) {
    Plan plan;
    for (const RefUpdate& u : updates) {
        std::optional<Oid> now;
        if (auto it = advertised.find(u.name); it != advertised.end()) now = it->second;
        std::optional<Oid> lease;
        // For a kind other than Equals `lease` stays empty; unless the kind is None, the test
        // below then requires that the remote lacks the ref.
        if (u.expected.kind == Lease::Kind::Equals) lease = u.expected.id;
        if (u.expected.kind != Lease::Kind::None && !same(lease, now)) {
            plan.decided.push_back({u.name, PushOutcome::Status::StaleLease, now, {}});
        } else if (now == u.new_id) {
            plan.decided.push_back({u.name, PushOutcome::Status::UpToDate, std::nullopt, {}});
        } else {
            // The advertised id travels as the command's old id, and an empty one means the ref is
            // to be created.
            plan.commands.push_back({now, u.new_id, u.name});
        }
    }
    return plan;
}

std::vector<std::string> requested_capabilities(const std::vector<std::string>& advertised, std::size_t commands) {
    std::vector<std::string> caps{"report-status"};
    if (has_capability(advertised, "side-band-64k")) caps.emplace_back("side-band-64k");
    // Atomic matters with several commands, where the refs should move together or not at all; a
    // single command has nothing to be tied to.
    if (commands > 1 && has_capability(advertised, "atomic")) caps.emplace_back("atomic");
    caps.emplace_back("agent=tolvo/0.1.0");
    return caps;
}

std::vector<std::string> command_lines(const std::vector<PushCommand>& commands,
                                       const std::vector<std::string>& capabilities) {
    std::vector<std::string> lines;
    for (const PushCommand& c : commands) {
        std::string line = c.old ? c.old->hex() : std::string(kZeroHex);
        line += ' ';
        line += c.new_id.hex();
        line += ' ';
        line += c.name;
        // The capabilities go on the first command alone, after a NUL. It is appended as a
        // character because a "\0" literal would be taken as an empty string and add nothing.
        if (lines.empty()) {
            line += '\0';
            line += text::join(capabilities, " ");
        }
        line += '\n';
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string outcome_lines(const std::vector<PushOutcome>& outcomes) {
    std::vector<std::string> lines;
    for (const PushOutcome& o : outcomes) {
        switch (o.status) {
        case PushOutcome::Status::Updated: lines.push_back(fmt::format("{}: updated", o.name)); break;
        case PushOutcome::Status::UpToDate: lines.push_back(fmt::format("{}: up to date", o.name)); break;
        case PushOutcome::Status::StaleLease:
            lines.push_back(fmt::format("{}: stale lease (remote now {})", o.name,
                                        o.remote_now ? o.remote_now->hex() : std::string("absent")));
            break;
        case PushOutcome::Status::Rejected: lines.push_back(fmt::format("{}: rejected ({})", o.name, o.reason)); break;
        }
    }
    // The remote's words after the lines, once for the refusals of one push (they share them).
    std::string out = text::join(lines, "; ");
    // Points at the words last printed, so refusals that share them print them once; different
    // words in between make the same text print again.
    const std::vector<std::string>* said = nullptr;
    for (const PushOutcome& o : outcomes) {
        if (o.status != PushOutcome::Status::Rejected || o.said.empty() || (said != nullptr && *said == o.said)) {
            continue;
        }
        out += remote_words(o.said);
        said = &o.said;
    }
    return out;
}

std::vector<PushOutcome> push(git_repository* repo, std::string_view url, const std::vector<RefUpdate>& updates) {
    if (net::local_path(url)) {
        throw Error(fmt::format("{} is a local path — publish to it (`work::publish`), not push", url));
    }
    std::unique_ptr<Connection> conn = connect(repo, url);
    Advertisement ad = parse_advertisement(advertisement_lines(*conn));
    Plan plan = classify(updates, ad.refs);
    if (plan.commands.empty()) {
        // No command is left to send, so the conversation is ended here, before any objects are
        // chosen or a pack is written.
        conn->send_nothing();
        return plan.decided;
    }

    std::vector<std::string> caps = requested_capabilities(ad.capabilities, plan.commands.size());
    std::vector<Oid> tips;
    std::vector<std::string> names;
    // `names` keeps the order of plan.commands, which the pairing of verdicts with commands by
    // index below depends on.
    for (const PushCommand& c : plan.commands) {
        tips.push_back(c.new_id);
        names.push_back(c.name);
    }
    // Chosen before anything is written, so a local failure leaves the remote untouched.
    SendList objects = objects_to_send(repo, tips, ad.refs);
    // Thin packs unless the remote refuses them; offset deltas only where it reads them.
    const PackOptions pack{!has_capability(ad.capabilities, "no-thin"), has_capability(ad.capabilities, "ofs-delta")};

    // Taken from what is requested, not from what is advertised, since the request decides how the
    // answer is framed.
    const bool side_band = has_capability(caps, "side-band-64k");
    std::string head;
    // Each command is its own packet, and the flush ends the list; the pack follows as raw bytes
    // without pkt-line framing.
    for (const std::string& line : command_lines(plan.commands, caps)) head += pktline::encode(line);
    head += pktline::kFlush;
    std::optional<HungUp> hung_up;
    // A remote may refuse and close while the pack is still being written. The hang-up is kept
    // rather than thrown at once, so that answer() can first read what the remote said; other
    // errors leave push directly.
    try {
        conn->write(head);
        write_pack(
            repo, objects, [&](std::string_view bytes) { conn->write(bytes); }, pack);
        conn->finish_request();
    } catch (const HungUp& e) {
        hung_up.emplace(e);
    }

    const Report report = answer(*conn, side_band, hung_up ? &*hung_up : nullptr);
    // A remote that ended without its report may have said why only to the transport (an ssh
    // remote's hooks and receive-pack write there).
    if (!unpack_status(report)) throw no_report(report, conn->hang_up_reason());
    std::vector<Verdict> verdicts = push::verdicts(report, names);
    conn->close();
    // Updates settled by classify come first and the sent ones after them, so the result can
    // differ in order from `updates`. With updates A (sent) and B (up to date), B is listed before
    // A.
    std::vector<PushOutcome> outcomes = std::move(plan.decided);
    for (std::size_t i = 0; i < plan.commands.size(); ++i) {
        const Verdict& v = verdicts[i];
        if (v.updated) {
            outcomes.push_back({plan.commands[i].name, PushOutcome::Status::Updated, std::nullopt, {}});
        } else {
            // The remote's words go with each refusal: its hooks say there why they refused.
            outcomes.push_back(
                {plan.commands[i].name, PushOutcome::Status::Rejected, std::nullopt, v.reason, report.said});
        }
    }
    return outcomes;
}

}  // namespace tolvo::git::push
