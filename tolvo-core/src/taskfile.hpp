#pragma once
// Reading a task file: its front matter split off and parsed into a Task.
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "task.hpp"

namespace tolvo::task {

/// A task file that cannot be read as a task. The message is one line that begins with the
/// file's label (its path, or "task").
class ParseError : public Error {
public:
    using Error::Error;
};

/// The two halves of a task file.
struct FrontMatter {
    std::string yaml;  ///< between the marker lines; may be empty
    std::string body;  ///< verbatim after the closing line's line break
};

/// Splits a file at its front-matter markers; nullopt when the text has no front matter.
std::optional<FrontMatter> split_front_matter(std::string_view text);

/// Reads a task file. `path` labels messages ("task" when empty) and, when its last
/// component is a valid task file name, supplies the id. Throws ParseError with one of the
/// four one-line messages (no front matter, not valid YAML, no id, bad status).
Task parse(std::string_view text, std::string_view path);

/// `parse` that also reports whether `status` is blank (empty after trimming white space);
/// with `allow_blank_status` such a status reads as open instead of failing, which the task
/// file check and its repair need to tell a missing status from a wrong one.
Task parse(std::string_view text, std::string_view path, bool& blank_status, bool allow_blank_status);

/// `parse` without its shortcut for the common one-line layout: every front matter goes
/// through the YAML event parser. The two always give the same task or the same message.
Task parse_general(std::string_view text, std::string_view path);

}  // namespace tolvo::task
