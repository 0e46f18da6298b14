// The Ollama commands. Names, capabilities and a model's answer come from a server that may
// be someone else's: on a terminal they are shown with their control characters made
// harmless; a pipe or a file gets the bytes unchanged.
#include "frame/ollama_cmd.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <variant>

#include <fmt/core.h>

#include "error.hpp"
#include "frame/ollama_probe_cmd.hpp"
#include "ollama/blocking.hpp"
#include "ollama/client_error.hpp"
#include "ollama/endpoint.hpp"
#include "records/transcript.hpp"
#include "text.hpp"

namespace tolvo::frame {

namespace {

/// Writes `s` to `stream` and flushes it; a failed write is an error of its own.
void put(std::FILE* stream, std::string_view s, const char* what) {
    if ((!s.empty() && std::fwrite(s.data(), 1, s.size(), stream) != s.size()) || std::fflush(stream) != 0) {
        throw IoError(errno).context(what);
    }
}

/// Text from the server, made safe when `fd` is a terminal.
std::string shown(std::string_view s, int fd) {
    return ::isatty(fd) == 1 ? transcript::terminal_safe(s) : std::string(s);
}

void out_line(std::string_view s) { put(stdout, std::string(s) + "\n", "writing standard output"); }

/// The endpoint, after saying so when it keeps the key from a plain-HTTP host.
ollama::OllamaEndpoint resolve(const Workspace& ws) {
    ollama::OllamaEndpoint endpoint = ollama::endpoint(ws.home);
    if (std::optional<std::string> warning = ollama::withheld_key_warning(endpoint)) {
        std::cerr << "warning: " << *warning << "\n";
    }
    return endpoint;
}

void models(const Workspace& ws) {
    ollama::OllamaEndpoint endpoint = resolve(ws);
    ollama::Tags tags = ollama::blocking_call([&] { return ollama::tags_blocking(endpoint); });
    std::vector<std::string> names;
    for (ollama::ModelEntry& m : tags.models) names.push_back(std::move(m.name));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) out_line(shown(name, STDOUT_FILENO));
}

void show(const Workspace& ws, const cli::OllamaShowArgs& args) {
    ollama::OllamaEndpoint endpoint = resolve(ws);
    const ollama::ModelShow details = ollama::blocking_call(
        [&] { return ollama::show_blocking(endpoint, args.model); });
    out_line("capabilities: " + shown(text::join(details.capabilities, ", "), STDOUT_FILENO));
    out_line(fmt::format("context:      {}", details.context ? std::to_string(*details.context) : "unknown"));
}

void chat(const Workspace& ws, const cli::OllamaChatArgs& args) {
    ollama::OllamaEndpoint endpoint = resolve(ws);
    std::vector<ollama::Message> messages;
    if (args.system) messages.push_back(ollama::Message::of("system", *args.system));
    messages.push_back(ollama::Message::user(args.prompt));
    ollama::ChatRequest request(args.model, std::move(messages));
    if (args.think) request.think = true;

    const bool out_tty = ::isatty(STDOUT_FILENO) == 1;
    const bool err_tty = ::isatty(STDERR_FILENO) == 1;
    auto sink = [&](const ollama::ChatDelta& d) {
        if (d.kind == ollama::ChatDelta::Kind::Content) {
            put(stdout, out_tty ? transcript::terminal_safe(d.text) : std::string(d.text), "writing standard output");
        } else if (d.kind == ollama::ChatDelta::Kind::Thinking && args.think) {
            put(stderr, err_tty ? transcript::terminal_safe(d.text) : std::string(d.text), "writing standard error");
        }
    };
    const ollama::ChatReply reply = ollama::blocking_call(
        [&] { return ollama::chat_blocking(std::move(endpoint), std::move(request), sink); });
    put(stdout, "\n", "writing standard output");
    std::cerr << fmt::format("[{} in, {} out{}]\n", reply.prompt_eval_count, reply.eval_count,
                             reply.done_reason == "length" ? ", cut at the length limit" : "");
}

}  // namespace

void cmd_ollama(Workspace& ws, const cli::OllamaCommand& cmd) {
    try {
        if (std::holds_alternative<cli::OllamaModelsArgs>(cmd.sub)) {
            models(ws);
        } else if (const auto* probe = std::get_if<cli::OllamaProbeArgs>(&cmd.sub)) {
            cmd_ollama_probe(ws, *probe, resolve(ws));
        } else if (const auto* s = std::get_if<cli::OllamaShowArgs>(&cmd.sub)) {
            show(ws, *s);
        } else {
            chat(ws, std::get<cli::OllamaChatArgs>(cmd.sub));
        }
    } catch (const ollama::OllamaError& e) {
        // The message may quote the server's own words: a terminal gets them made harmless.
        if (::isatty(STDERR_FILENO) != 1) throw;
        throw Error(transcript::terminal_safe(e.what()));
    }
}

}  // namespace tolvo::frame
