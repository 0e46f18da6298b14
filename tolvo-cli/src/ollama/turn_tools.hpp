#pragma once
// The file tools an Ollama model calls during a turn, carried out by tolvo itself in the
// run's work checkout: Read, Write and Edit, with the argument names of the claude program's
// tools of the same names (which the run's guard reads too). Every path is confined to the
// checkout, and every file is opened one directory at a time without following a link, so
// neither a path nor a link placed at any time leads a tool out of it; nothing here blocks on
// a FIFO or a device. Every call ends in a result text and an error flag; no tool throws.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace tolvo::ollama_turn {

/// What a tool call gives back to the model.
struct ToolOutcome {
    std::string text;
    bool is_error = false;
    /// The path confinement refused the call (the turn counts it as refused).
    bool refused = false;

    bool operator==(const ToolOutcome&) const = default;
};

/// The largest file Read and Edit read.
inline constexpr std::size_t kMaxFileBytes = 64u << 20;

/// The argument object of a call: a JSON string parsed as JSON text (the value it gives, or
/// an empty object when it does not parse, a repeated key included), an object unchanged,
/// anything else an empty object.
json::Value normalize_input(const json::Value& arguments);

/// The string member `key` of `input`; empty when absent, not a string, or `input` is no
/// object.
std::string string_arg(const json::Value& input, std::string_view key);

/// The member `key` of `input` when it is a non-negative integer; none otherwise.
std::optional<std::uint64_t> count_arg(const json::Value& input, std::string_view key);

/// The member `key` of `input` is the JSON value true.
bool flag_arg(const json::Value& input, std::string_view key);

/// Where a file tool may work: the checkout as the file system names it, and the path below
/// it the call resolved to; or why it may not.
struct PathCheck {
    std::filesystem::path root;
    std::filesystem::path path;
    /// The refusal ("file_path is empty", "{file_path} is outside the repository", "file_path
    /// holds a NUL character"); empty when `path` may be used.
    std::string refusal;
};

/// Confines `file_path` (trimmed; relative to the checkout, or absolute) to the checkout: `..`
/// taken lexically (one that climbs past the file system's root is outside), then the longest
/// existing part resolved by the file system (links followed, a dangling one too) with the
/// missing rest appended, and the result compared with the canonical checkout component by
/// component.
PathCheck resolve_path(const std::filesystem::path& checkout, std::string_view file_path);

/// Read: the file's lines numbered "{:>6}\t{line}\n" from `offset` (1-based, default 1) for
/// `limit` lines (default 2000, 0 counts as 1), with "… {n} more lines (use offset)\n" when
/// more follow; "(the file has {n} lines)" or "(empty file)" when nothing is in range.
ToolOutcome tool_read(const std::filesystem::path& checkout, const json::Value& input);

/// Write: creates the missing directories and writes `content` as the whole file;
/// "wrote {path} ({n} bytes)".
ToolOutcome tool_write(const std::filesystem::path& checkout, const json::Value& input);

/// Edit: replaces `old_string` (which must occur exactly once unless `replace_all`) by
/// `new_string` and writes the file back; "edited {path} ({k} replacement{s})".
ToolOutcome tool_edit(const std::filesystem::path& checkout, const json::Value& input);

}  // namespace tolvo::ollama_turn
