#pragma once
// `tolvo ollama probe [--diff]`: every model of the server measured into a dated catalogue
// snapshot, the store's rows, a table and, with --diff, what changed since an earlier day.
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "ollama/endpoint.hpp"

namespace tolvo::frame {

/// Probes every model `endpoint` lists and reports as above.
void cmd_ollama_probe(Workspace& ws, const cli::OllamaProbeArgs& args, const ollama::OllamaEndpoint& endpoint);

}  // namespace tolvo::frame
