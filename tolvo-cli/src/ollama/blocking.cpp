/*
 * Carries out one chat, list or show request per call on an OllamaClient that lives only for that
 * call, so separate calls share no client.
 */
#include "ollama/blocking.hpp"

namespace tolvo::ollama {

Error panicked(const std::exception& failure) {
    // Only the failure's text is kept; its type is lost.
    Error e(failure.what());
    e.context("ollama call panicked");
    return e;
}

ChatReply chat_blocking(OllamaEndpoint endpoint, ChatRequest request, ChatSink sink,
                        std::chrono::milliseconds timeout) {
    const OllamaClient client(std::move(endpoint), timeout);
    return client.chat(request, sink);
}

Tags tags_blocking(OllamaEndpoint endpoint, std::chrono::milliseconds timeout) {
    return OllamaClient(std::move(endpoint), timeout).tags();
}

ModelShow show_blocking(OllamaEndpoint endpoint, std::string model, std::chrono::milliseconds timeout) {
    return OllamaClient(std::move(endpoint), timeout).show(model);
}

}  // namespace tolvo::ollama
