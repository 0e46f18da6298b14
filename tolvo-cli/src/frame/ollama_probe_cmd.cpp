#include "frame/ollama_probe_cmd.hpp"

#include "error.hpp"

namespace tolvo::frame {

void cmd_ollama_probe(Workspace&, const cli::OllamaProbeArgs&, const ollama::OllamaEndpoint&) {
    throw Error("`tolvo ollama probe` is not built yet");
}

}  // namespace tolvo::frame
