// The Ollama commands. Names, capabilities and a model's answer come from a server that may
// be someone else's: on a terminal they are shown with their control characters made
// harmless; a pipe or a file gets the bytes unchanged.
#include "frame/ollama_cmd.hpp"

#include <algorithm>
#include <cerrno>
#include <ostream>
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
void put_checked(std::ostream& stream, std::string_view s, const char* what) {
    errno = 0;
    stream << s << std::flush;
    if (!stream) {
        Error e = errno != 0 ? IoError(errno) : Error("write error");
        e.context(what);
        throw e;
    }
}

/// Text from the server, made safe when it goes to a terminal.
std::string shown(std::string_view s, bool terminal) {
    return terminal ? transcript::terminal_safe(s) : std::string(s);
}

void out_line(const Console& io, std::string_view s) {
    put_checked(io.out, std::string(s) + "\n", "writing standard output");
}

/// The endpoint, after saying so when it keeps the key from a plain-HTTP host.
ollama::OllamaEndpoint resolve(const Workspace& ws, const Console& io) {
    ollama::OllamaEndpoint endpoint = ollama::endpoint(ws.home);
    if (std::optional<std::string> warning = ollama::withheld_key_warning(endpoint)) {
        io.err << "warning: " << *warning << "\n";
    }
    return endpoint;
}

void models(const Workspace& ws, const Console& io) {
    ollama::OllamaEndpoint endpoint = resolve(ws, io);
    ollama::Tags tags = ollama::blocking_call([&] { return ollama::tags_blocking(endpoint); });
    std::vector<std::string> names;
    for (ollama::ModelEntry& m : tags.models) names.push_back(std::move(m.name));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) out_line(io, shown(name, io.out_is_terminal));
}

void show(const Workspace& ws, const cli::OllamaShowArgs& args, const Console& io) {
    ollama::OllamaEndpoint endpoint = resolve(ws, io);
    const ollama::ModelShow details = ollama::blocking_call(
        [&] { return ollama::show_blocking(endpoint, args.model); });
    out_line(io, "capabilities: " + shown(text::join(details.capabilities, ", "), io.out_is_terminal));
    out_line(io, fmt::format("context:      {}", details.context ? std::to_string(*details.context) : "unknown"));
}

void chat(const Workspace& ws, const cli::OllamaChatArgs& args, const Console& io) {
    ollama::OllamaEndpoint endpoint = resolve(ws, io);
    std::vector<ollama::Message> messages;
    if (args.system) messages.push_back(ollama::Message::of("system", *args.system));
    messages.push_back(ollama::Message::user(args.prompt));
    ollama::ChatRequest request(args.model, std::move(messages));
    if (args.think) request.think = true;

    auto sink = [&](const ollama::ChatDelta& d) {
        if (d.kind == ollama::ChatDelta::Kind::Content) {
            put_checked(io.out, shown(d.text, io.out_is_terminal), "writing standard output");
        } else if (d.kind == ollama::ChatDelta::Kind::Thinking && args.think) {
            put_checked(io.err, shown(d.text, io.err_is_terminal), "writing standard error");
        }
    };
    const ollama::ChatReply reply = ollama::blocking_call(
        [&] { return ollama::chat_blocking(std::move(endpoint), std::move(request), sink); });
    put_checked(io.out, "\n", "writing standard output");
    io.err << fmt::format("[{} in, {} out{}]\n", reply.prompt_eval_count, reply.eval_count,
                          reply.done_reason == "length" ? ", cut at the length limit" : "");
}

}  // namespace

void cmd_ollama(Workspace& ws, const cli::OllamaCommand& cmd, Console io) {
    try {
        if (std::holds_alternative<cli::OllamaModelsArgs>(cmd.sub)) {
            models(ws, io);
        } else if (const auto* probe = std::get_if<cli::OllamaProbeArgs>(&cmd.sub)) {
            cmd_ollama_probe(ws, *probe, resolve(ws, io), io);
        } else if (const auto* s = std::get_if<cli::OllamaShowArgs>(&cmd.sub)) {
            show(ws, *s, io);
        } else {
            chat(ws, std::get<cli::OllamaChatArgs>(cmd.sub), io);
        }
    } catch (const ollama::OllamaError& e) {
        // The message may quote the server's own words: a terminal gets them made harmless.
        if (!io.err_is_terminal) throw;
        throw Error(transcript::terminal_safe(e.what()));
    }
}

}  // namespace tolvo::frame
