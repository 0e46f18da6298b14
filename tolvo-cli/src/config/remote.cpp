/*
 * Answers both questions in the same order: the repository's stanza first, then what the URL or
 * the checkout says. A null `op` or a repository without a stanza simply skips the first step.
 */
#include "config/remote.hpp"

#include "config/operator.hpp"
#include "config/workspace.hpp"
#include "error.hpp"
#include "git/setup.hpp"
#include "text.hpp"

namespace tolvo::remote {

Forge forge_of(const operator_::Operator* op, std::string_view name, std::string_view url) {
    if (op != nullptr) {
        if (const operator_::Repo* stanza = op->stanza(name)) {
            try {
                Forge f = parse_forge(stanza->host);
                // A blank `host` parses to Unset, which leaves the decision to the URL.
                if (f != Forge::Unset) return f;
            } catch (const Error&) {
                // An unknown word is the loader's to refuse; here the URL decides.
            }
        }
    }
    return detect_forge(url);
}

std::optional<std::string> remote_url(const workspace::Workspace& ws, std::string_view name,
                                      const operator_::Operator* op) {
    if (op != nullptr) {
        if (const operator_::Repo* stanza = op->stanza(name)) {
            std::string_view r = text::trim(stanza->remote);
            if (!r.empty()) return std::string(r);
        }
    }
    std::filesystem::path checkout;
    try {
        checkout = ws.checkout(name);
    } catch (const Error&) {
        // A repository whose checkout cannot be resolved has no URL to offer, which is an answer
        // and not a failure.
        return std::nullopt;
    }
    return git::origin_url(checkout);
}

}  // namespace tolvo::remote
