#pragma once
// The blocking client work of the `ollama` commands, each body owning what it needs, and the
// one way the commands run it: a failure that is not the work's own error (an OllamaError, or
// an error of ours such as a failed write) becomes "ollama call panicked" over its text.
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "error.hpp"
#include "ollama/client.hpp"

namespace tolvo::ollama {

/// The Error "ollama call panicked" whose cause is `failure`'s text.
Error panicked(const std::exception& failure);

/// Runs `work` and returns its result; a tolvo::Error it throws (an OllamaError among them)
/// passes unchanged, any other exception becomes `panicked`.
template <class Work>
auto blocking_call(Work&& work) -> decltype(std::forward<Work>(work)()) {
    try {
        return std::forward<Work>(work)();
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw panicked(e);
    }
}

/// One streamed chat through a client of its own (`kChatTimeout` for the command).
ChatReply chat_blocking(OllamaEndpoint endpoint, ChatRequest request, ChatSink sink,
                        std::chrono::milliseconds timeout = kChatTimeout);

/// The model list through a client of its own.
Tags tags_blocking(OllamaEndpoint endpoint, std::chrono::milliseconds timeout = kListTimeout);

/// One model's details through a client of its own.
ModelShow show_blocking(OllamaEndpoint endpoint, std::string model, std::chrono::milliseconds timeout = kListTimeout);

}  // namespace tolvo::ollama
