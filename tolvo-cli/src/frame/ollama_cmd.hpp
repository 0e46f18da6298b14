#pragma once
// `tolvo ollama models|show|chat|probe`: the Ollama server outside any run.
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// `tolvo ollama …`. Every subcommand resolves the endpoint first (no key: its error before
/// any request); a server's error ends the command with its OllamaError text.
void cmd_ollama(Workspace& ws, const cli::OllamaCommand& cmd, Console io);

}  // namespace tolvo::frame
