#pragma once
// The model probe: for every model a server offers, whether this key's plan runs it, whether
// it answers a trivial turn and how fast, whether it calls an offered tool and whether it can
// use the tool's result. Models are probed on up to four threads of their own, each with its
// own client; a failure of one model is part of its row, never the probe's.
#include <string>
#include <vector>

#include "config/knowledge_files.hpp"
#include "ollama/endpoint.hpp"

namespace tolvo::ollama {

/// The most threads a probe starts.
inline constexpr std::size_t kProbeThreads = 4;

/// `names` cut, in order, into consecutive shares of ceil(n / 4) names (the last may be
/// shorter): at most four, none for no names.
std::vector<std::vector<std::string>> probe_shares(const std::vector<std::string>& names);

/// The rows of `names`, in their order, probed one after another through one client with a
/// 180 s time limit per request.
std::vector<knowledge::ProbeRow> probe_model(const OllamaEndpoint& endpoint, const std::vector<std::string>& names);

/// The body of one probe thread: `probe_model` over its share; a failure of the thread itself
/// gives no rows.
std::vector<knowledge::ProbeRow> probe_thread(OllamaEndpoint endpoint, std::vector<std::string> share);

/// One row per probed model, sorted by name (byte order): each share on a thread of its own,
/// joined in order. Throws Error "starting a probe thread: {cause}" when a thread cannot start.
std::vector<knowledge::ProbeRow> probe_all(const OllamaEndpoint& endpoint, const std::vector<std::string>& names);

}  // namespace tolvo::ollama
