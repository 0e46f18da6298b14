/*
 * Probes models by sending each up to four requests in turn: its details, a trivial chat, a chat
 * offering a tool, and that tool's made-up result. Each step runs only when the earlier ones give
 * it reason to, and its outcome is written into the model's row. The names are split into shares,
 * one thread per share, and the rows are gathered and sorted once all threads have ended.
 */
#include "ollama/probe.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "error.hpp"
#include "json.hpp"
#include "ollama/client.hpp"
#include "ollama/client_error.hpp"
#include "text.hpp"

namespace tolvo::ollama {

namespace {

constexpr std::string_view kPongPrompt = "Reply with exactly: pong";
constexpr std::string_view kToolPrompt = "Read Cargo.toml with the tool and tell me the package name only.";
constexpr std::string_view kToolName = "read_file";
// The sample manifest handed back as the tool's result; the round trip passes when the model
// then names its package.
constexpr std::string_view kManifest = "[package]\nname = \"frobnicator\"\nversion = \"0.3.1\"\n";

ToolSpec read_file_tool() {
    return ToolSpec::make_function(std::string(kToolName), "Read a file from the repository",
                                   json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},)"
                                               R"("required":["path"]})"));
}

// Only the answer is lowered, so `word` must be lower case already: "Pong!" mentions "pong". It
// may stand anywhere in the answer.
bool mentions(std::string_view answer, std::string_view word) {
    return text::ascii_lower(answer).find(word) != std::string::npos;
}

/// A chat whose pieces go nowhere, and the whole milliseconds it took.
struct Timed {
    ChatReply reply;
    std::uint64_t ms = 0;
};

// The clock is steady, so a change of the system time during the chat cannot distort the
// measurement.
Timed timed_chat(const OllamaClient& client, const ChatRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    ChatReply reply = client.chat(request, [](const ChatDelta&) {});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return {std::move(reply),
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
}

/// The tool turn and, when the model called the tool, the round trip.
void probe_tool(const OllamaClient& client, knowledge::ProbeRow& row) {
    ChatRequest request(row.name, {Message::user(std::string(kToolPrompt))});
    request.tools.push_back(read_file_tool());
    Timed turn;
    try {
        turn = timed_chat(client, request);
    } catch (const OllamaError&) {
        // A failed request counts as no tool call, and no time is recorded for it.
        row.tool_call = false;
        return;
    }
    // Set even when the model answers without calling the tool.
    row.tool_ms = turn.ms;
    const auto& calls = turn.reply.tool_calls;
    row.tool_call = std::any_of(calls.begin(), calls.end(),
                                [](const ToolCall& c) { return c.function.name == kToolName; });
    // Without a call there is nothing to answer, so `round_trip` stays untouched rather than
    // false.
    if (!*row.tool_call) return;

    // The same request grows into the second one: user prompt, the assistant's calls, then one
    // result per call.
    request.messages.push_back(Message::assistant_from(turn.reply));
    // Every call gets the manifest, whatever its name or arguments, so no call is left without a
    // result.
    for (const ToolCall& call : calls) {
        Message result = Message::of("tool", std::string(kManifest));
        result.tool_name = call.function.name;
        request.messages.push_back(std::move(result));
    }
    try {
        row.round_trip = mentions(client.chat(request, [](const ChatDelta&) {}).content, "frobnicator");
    } catch (const OllamaError&) {
        row.round_trip = false;
    }
}

knowledge::ProbeRow probe_one(const OllamaClient& client, const std::string& name) {
    knowledge::ProbeRow row;
    row.name = name;
    try {
        // When this throws, the capabilities stay empty and the tool step below is skipped too.
        ModelShow details = client.show(name);
        for (std::string& c : details.capabilities) {
            if (c != "completion") row.capabilities.push_back(std::move(c));
        }
        row.context = details.context;
    } catch (const OllamaError&) {
        // Without details the row still tells whether the model answers.
    }
    try {
        const Timed pong = timed_chat(client, ChatRequest(name, {Message::user(std::string(kPongPrompt))}));
        row.status = "free";
        row.pong_ms = pong.ms;
        row.pong_ok = mentions(pong.reply.content, "pong");
    } catch (const OllamaError& e) {
        if (e.kind() == OllamaError::Kind::NotIncluded) {
            row.status = "not_included";
        } else {
            row.status = "error";
            row.error = e.display();
        }
        // A model that fails the trivial chat is not asked to use tools.
        return row;
    }
    if (std::find(row.capabilities.begin(), row.capabilities.end(), "tools") != row.capabilities.end()) {
        probe_tool(client, row);
    }
    return row;
}

}  // namespace

std::vector<std::vector<std::string>> probe_shares(const std::vector<std::string>& names) {
    std::vector<std::vector<std::string>> shares;
    if (names.empty()) return shares;
    // Rounded up, so there are never more than four shares: 10 names give size 3 and shares of 3,
    // 3, 3 and 1, while 5 names give size 2 and only three shares.
    const std::size_t size = (names.size() + kProbeThreads - 1) / kProbeThreads;
    for (std::size_t i = 0; i < names.size(); i += size) {
        shares.emplace_back(names.begin() + static_cast<std::ptrdiff_t>(i),
                            names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), i + size)));
    }
    return shares;
}

std::vector<knowledge::ProbeRow> probe_model(const OllamaEndpoint& endpoint, const std::vector<std::string>& names) {
    const OllamaClient client(endpoint, kProbeTimeout);
    std::vector<knowledge::ProbeRow> rows;
    rows.reserve(names.size());
    for (const std::string& name : names) rows.push_back(probe_one(client, name));
    return rows;
}

std::vector<knowledge::ProbeRow> probe_thread(OllamaEndpoint endpoint, std::vector<std::string> share) {
    // An exception leaving a thread's function would end the whole process, so none may pass this
    // point.
    try {
        return probe_model(endpoint, share);
    } catch (...) {
        // A thread that fails contributes no rows; its models are missing from the result.
        return {};
    }
}

std::vector<knowledge::ProbeRow> probe_all(const OllamaEndpoint& endpoint, const std::vector<std::string>& names) {
    const std::vector<std::vector<std::string>> shares = probe_shares(names);
    // Sized before any thread starts and never resized, so each thread writes its own element
    // without a lock. It is declared before `threads` because, if a start fails, the threads
    // already running are joined by their destructors while this vector still exists.
    std::vector<std::vector<knowledge::ProbeRow>> results(shares.size());
    std::vector<std::jthread> threads;
    threads.reserve(shares.size());
    with_context("starting a probe thread", [&] {
        for (std::size_t i = 0; i < shares.size(); ++i) {
            // The endpoint and the share are copied into the thread; `mutable` lets it move them
            // on from there.
            threads.emplace_back([&results, i, endpoint, share = shares[i]]() mutable {
                results[i] = probe_thread(std::move(endpoint), std::move(share));
            });
        }
    });
    // The results may be read only after every thread has finished writing.
    for (std::jthread& t : threads) t.join();
    std::vector<knowledge::ProbeRow> rows;
    for (auto& part : results) std::move(part.begin(), part.end(), std::back_inserter(rows));
    // Stable, so rows of a name given twice keep the order in which the names came.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const knowledge::ProbeRow& a, const knowledge::ProbeRow& b) { return a.name < b.name; });
    return rows;
}

}  // namespace tolvo::ollama
