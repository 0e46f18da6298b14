#pragma once
// `tolvo ollama probe [--diff]`: every model of the server measured into a dated catalogue
// snapshot, the store's rows, a table and, with --diff, what changed since an earlier day.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/knowledge_files.hpp"
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"
#include "ollama/endpoint.hpp"

namespace tolvo::frame {

/// Probes every model `endpoint` lists and reports as above.
void cmd_ollama_probe(Workspace& ws, const cli::OllamaProbeArgs& args, const ollama::OllamaEndpoint& endpoint,
                      Console io);

/// The table: its header, then one line per row.
std::vector<std::string> probe_table(const std::vector<knowledge::ProbeRow>& rows);

/// What changed from `previous` to `current`: first over the current rows, then the rows that
/// are gone, each in name order.
std::vector<std::string> probe_changes(const knowledge::Catalogue& previous, const knowledge::Catalogue& current);

/// Of the snapshot files in `paths` (sorted), the last that is not today's; none when every
/// one is.
std::optional<std::filesystem::path> earlier_snapshot(const std::vector<std::filesystem::path>& paths,
                                                      std::string_view today);

}  // namespace tolvo::frame
