#pragma once
// Which Ollama server to talk to and which key to send it: a server named by TOLVO_OLLAMA_URL
// (local or self-hosted, key optional), else the hosted service with the key from
// OLLAMA_API_KEY or <home>/ollama.key. The key only ever travels encrypted or stays on this
// machine: over plain HTTP to another host it is withheld, and the caller says so.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::ollama {

/// The hosted service's address, and the page where a person makes a key for it.
inline constexpr std::string_view kHostedBaseUrl = "https://ollama.com";
inline constexpr std::string_view kKeyPage = "https://ollama.com/settings/keys";

/// A server's base URL and the key to send it. A plain value: copy it into every thread that
/// builds a client.
class OllamaEndpoint {
public:
    /// The base without its trailing "/"s (nothing else changed) and the key trimmed of white
    /// space (blank: none). The key is kept only for an https base or an http one on this
    /// machine (`libcurl::on_this_machine`: localhost, [::1] or a dotted quad in 127.0.0.0/8);
    /// otherwise it is dropped and `withheld_from` names the host, as written, it would have
    /// gone to.
    OllamaEndpoint(std::string_view base, std::optional<std::string_view> key);

    /// The hosted service with `key`.
    static OllamaEndpoint hosted(std::optional<std::string_view> key);

    const std::string& base_url() const { return base_url_; }
    /// The key requests carry as a bearer token; none when there is none or it was withheld.
    const std::optional<std::string>& api_key() const { return api_key_; }
    /// The host (without port) a key was not sent to; none when nothing was withheld.
    const std::optional<std::string>& withheld_from() const { return withheld_from_; }

private:
    std::string base_url_;
    std::optional<std::string> api_key_;
    std::optional<std::string> withheld_from_;
};

/// <home>/ollama.key
std::filesystem::path key_path(const std::filesystem::path& home);

/// The endpoint from the environment and the key file, read afresh on every call (first rule
/// that applies): TOLVO_OLLAMA_URL when not blank, with OLLAMA_API_KEY as its optional key;
/// else the hosted service with OLLAMA_API_KEY when not blank; else with the key file's text
/// when it is not blank. Throws Error "no Ollama Cloud key: set OLLAMA_API_KEY or write it to
/// {key file} (create one at {key page})" when the file is missing or blank, and "the Ollama
/// key file {path} {what is wrong} — {remedy}, or set OLLAMA_API_KEY" when it cannot serve:
/// not a regular file (a named pipe is never waited on), larger than 65536 bytes, unreadable,
/// or not UTF-8 text.
OllamaEndpoint endpoint(const std::filesystem::path& home);

/// "not sending the Ollama key to {host} — only over HTTPS or to this machine" when the
/// endpoint withheld its key; none otherwise.
std::optional<std::string> withheld_key_warning(const OllamaEndpoint& endpoint);

}  // namespace tolvo::ollama
