#pragma once
// The command tree of tolvo as data: every command, argument, default and help text. The
// parser (cli.cpp) builds its matcher from it and the help renderer draws from it, so the
// two cannot disagree. No parser library is visible here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::cli::grammar {

/// The field type an argument converts to.
enum class Type { Text, OptText, List, Flag, U32, U64, Size, U8, F64 };

/// How the argument is written on the line.
enum class Form { Positional, Option, Flag };

struct Arg {
    std::string id;  ///< the field name
    Form form = Form::Option;
    Type type = Type::Text;
    std::string long_name;   ///< "--x" without dashes; options and flags only
    std::string value_name;  ///< shown in the brackets; the id in upper case unless set
    bool required = false;   ///< positionals only
    std::string def;         ///< default text ("" = none shown)
    std::string help;
    std::string alias;  ///< a hidden second long name
    std::string twin;   ///< id of the flag this one overrides, and is overridden by

    bool repeatable() const { return type == Type::List; }
    bool takes_value() const { return form == Form::Option; }
    /// How errors and the help name the argument: "<REPO>", "[PROMPT]", "[REPOS]...",
    /// "--gate <GATE>", "--sandbox".
    std::string display() const;
};

struct Cmd {
    std::string word;
    std::string about;
    std::string long_about;  ///< empty when the command has none
    std::vector<Arg> args;   ///< table order: positionals, then options and flags
    std::vector<Cmd> subs;   ///< for root, task, db, ollama; the `help` command last
    bool version = false;    ///< root only: -V/--version

    bool has_subs() const { return !subs.empty(); }
    const Cmd* sub(std::string_view w) const;
    /// The option or flag with this long name (or hidden alias), without the dashes.
    const Arg* by_long(std::string_view name) const;
    const Arg* by_id(std::string_view id) const;
    std::vector<const Arg*> positionals() const;
};

/// The word of the generated help command of the commands that have subcommands.
inline constexpr std::string_view kHelpWord = "help";

/// The whole tree: the root `tolvo` with the 28 commands in their fixed order.
const Cmd& root();

/// "Usage: tolvo run [OPTIONS] <REPO> [PROMPT]" for the command at the end of `path`
/// (path[0] is the root); `prog` is the program's file name.
std::string usage_line(const std::vector<const Cmd*>& path, std::string_view prog);

/// The help page of the command at the end of `path`: the about (the long about when
/// `long_form` and there is one), the usage line, the commands or arguments, the options.
/// Text is wrapped at spaces to `width` columns: a description goes on under itself, or,
/// where the names leave it too little room, on the lines below each name. A word wider than
/// the room stands alone on its line and is never cut.
std::string render_help(const std::vector<const Cmd*>& path, std::string_view prog, bool long_form, std::size_t width);

/// Decimal conversion of command-line numbers: digits only, after at most one "+"; no "-",
/// no blanks, no base prefixes ("010" is ten). Returns false with a reason when `text` is
/// not such a number or exceeds `max`.
bool to_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out, std::string& reason);

/// Plain decimal floating-point notation ([+-]digits[.digits][e[+-]digits]), and the words
/// for infinity and not-a-number, which are refused: every float the grammar reads must be
/// finite. Returns false with a reason otherwise.
bool to_finite_double(std::string_view text, double& out, std::string& reason);

}  // namespace tolvo::cli::grammar
