#include "envfail.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "text.hpp"

namespace tolvo::envfail {

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

/// The path's components, empty ones and "." dropped: "/a//b/./c/" gives a, b, c.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    for (const std::string_view part : text::split(path, '/')) {
        if (!part.empty() && part != ".") out.push_back(part);
    }
    return out;
}

bool inside(std::string_view path, std::string_view work) {
    if (work.empty()) return false;
    const auto p = components(path);
    const auto w = components(work);
    if (w.size() > p.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i)
        if (p[i] != w[i]) return false;
    return true;
}

bool rule_manifest(std::string_view lower, std::string_view) {
    return contains(lower, "failed to load manifest for workspace member") ||
           contains(lower, "no matching package named");
}

/// "failed to read `/abs/path`…" naming a path outside the work checkout.
bool rule_read_outside(std::string_view line, std::string_view work) {
    const std::size_t at = line.find("failed to read");
    if (at == std::string_view::npos) return false;
    std::string_view rest = line.substr(at + 14);
    const std::size_t tick = rest.find('`');
    if (tick == std::string_view::npos) return false;
    rest = rest.substr(tick + 1);
    const std::string_view path = rest.substr(0, rest.find('`'));
    return !path.empty() && path.front() == '/' && !inside(path, work);
}

bool rule_sources(std::string_view lower, std::string_view) {
    if (!contains(lower, "sources.toml") && !contains(lower, "tool.uv.sources")) return false;
    for (std::string_view what : {"does not exist", "no such file", "not found", "cannot resolve", "could not resolve"})
        if (contains(lower, what)) return true;
    return false;
}

bool is_ascii_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/// `word` in `hay` with no letter, digit or underscore on either side: npm's "ENOTFOUND",
/// not Python's "ModuleNotFoundError".
bool contains_word(std::string_view hay, std::string_view word) {
    for (std::size_t at = hay.find(word); at != std::string_view::npos; at = hay.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at == 0 || !is_ascii_word_char(hay[at - 1])) && (end == hay.size() || !is_ascii_word_char(hay[end])))
            return true;
    }
    return false;
}

bool rule_resolve(std::string_view lower, std::string_view) {
    return contains_word(lower, "enotfound") || contains(lower, "could not resolve host") ||
           contains(lower, "temporary failure in name resolution");
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_space(text[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && !is_space(text[pos])) ++pos;
        if (pos > start) words.push_back(text.substr(start, pos - start));
    }
    return words;
}

/// A Python interpreter's name: "python", "python3", "python3.11", any path before it.
bool is_python(std::string_view word) {
    const std::size_t sep = word.find_last_of("/\\");
    if (sep != std::string_view::npos) word = word.substr(sep + 1);
    const std::string name = text::ascii_lower(word);
    if (!name.starts_with("python")) return false;
    return std::all_of(name.begin() + 6, name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

/// "No module named m" (Python's runner) or "No module named 'm'" (an import), lower-cased,
/// naming `module` or one of its parent packages.
bool names_missing_module(std::string_view lower, std::string_view module) {
    static constexpr std::string_view kPhrase = "no module named ";
    for (std::size_t at = lower.find(kPhrase); at != std::string_view::npos; at = lower.find(kPhrase, at + 1)) {
        std::string_view rest = lower.substr(at + kPhrase.size());
        if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && (is_ascii_word_char(rest[end]) || rest[end] == '.')) ++end;
        std::string_view named = rest.substr(0, end);
        while (!named.empty() && named.back() == '.') named.remove_suffix(1);
        if (named.empty()) continue;
        if (module == named ||
            (module.size() > named.size() && module.starts_with(named) && module[named.size()] == '.'))
            return true;
    }
    return false;
}

}  // namespace

std::string gate_module(std::string_view gate) {
    const std::vector<std::string_view> words = words_of(gate);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!is_python(words[i])) continue;
        // The interpreter's own options may come before -m ("python -X dev -m pytest").
        for (std::size_t j = i + 1; j < words.size() && words[j].starts_with('-'); ++j) {
            if (words[j] == "-m") return j + 1 < words.size() ? text::ascii_lower(words[j + 1]) : std::string();
            if (words[j].starts_with("-m") && !words[j].starts_with("--")) return text::ascii_lower(words[j].substr(2));
            if (words[j] == "-X" || words[j] == "-W") ++j;  // options that take the next word
        }
    }
    return {};
}

std::string program_word(std::string_view gate) {
    std::size_t start = 0;
    while (start < gate.size() && is_space(gate[start])) ++start;
    std::size_t end = start;
    while (end < gate.size() && !is_space(gate[end])) ++end;
    std::string_view word = gate.substr(start, end - start);
    const std::size_t sep = word.find_last_of("/\\");
    if (sep != std::string_view::npos) word = word.substr(sep + 1);
    return text::ascii_lower(word);
}

std::optional<std::string> classify(std::string_view gate, std::string_view work, std::string_view output) {
    const std::vector<std::string_view> lines = text::lines(output);
    std::vector<std::string> lower;
    lower.reserve(lines.size());
    for (std::string_view line : lines) lower.push_back(text::ascii_lower(line));

    const std::string program = program_word(gate);
    // The shell's own wording when the gate's program is missing: bash and zsh say "command
    // not found", Debian's sh (dash) says "sh: 1: cargo: not found".
    const auto rule_program = [&program](std::string_view low, std::string_view) {
        if (program.empty()) return false;
        return (contains(low, "command not found") && contains(low, program)) ||
               contains(low, ": " + program + ": not found");
    };
    // The gate's own `python -m <module>` that Python cannot find: no turn installs it. A
    // module the code under test imports is the code's failure, however it is worded.
    const std::string module = gate_module(gate);
    const auto rule_module = [&module](std::string_view low, std::string_view) {
        return !module.empty() && names_missing_module(low, module);
    };
    using Rule = std::function<bool(std::string_view, std::string_view)>;
    const std::pair<Rule, bool> rules[] = {
        // The second member: the rule reads the line as written rather than lower-cased.
        {rule_manifest, false}, {rule_read_outside, true}, {rule_sources, false},
        {rule_resolve, false},  {rule_program, false},     {rule_module, false},
    };
    for (const auto& [rule, as_written] : rules) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (rule(as_written ? lines[i] : std::string_view(lower[i]), work))
                return std::string(text::trim(lines[i]));
        }
    }
    return std::nullopt;
}

}  // namespace tolvo::envfail
