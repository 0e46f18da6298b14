#include "frame/add_cmd.hpp"

#include <fmt/core.h>

#include <ostream>

#include "error.hpp"
#include "git/url.hpp"
#include "git/setup.hpp"
#include "config/operator.hpp"
#include "config/remote.hpp"
#include "text.hpp"
#include "config/workspace.hpp"

namespace tolvo::frame {

void cmd_add(Workspace& ws, const cli::AddArgs& args, Console io) {
    // Without a source and without a repository already rooted there, `add` starts one: the
    // person should learn that a new repository appeared in their folder.
    const bool starts_repository = !args.from &&
                                   !git::is_repository_root(workspace::new_checkout_path(ws, args.name, args.path));
    std::filesystem::path checkout = workspace::add(ws, args.name, args.from, args.remote, args.default_branch,
                                                    args.path);
    io.out << fmt::format("added {} → {}\n", args.name, checkout.string());
    if (starts_repository) io.out << fmt::format("initialised a new git repository in {}\n", checkout.string());
    io.out << fmt::format("default branch: {}\n", git::default_branch(checkout));
    if (std::optional<std::string> url = git::origin_url(checkout)) {
        io.out << fmt::format("remote: {} ({})\n", git::redact_url(*url),
                              remote::forge_word(remote::detect_forge(*url)));
    } else {
        io.out << "remote: none — the work stays in the local checkout (`tolvo config <repo> --remote <url>` to "
                  "push somewhere)\n";
    }
    io.out.flush();
}

void cmd_list(Workspace& ws, const cli::ListArgs&, Console io) {
    std::vector<std::string> names = ws.names();
    if (names.empty()) {
        io.out << "no repositories yet — add one with `tolvo add <name> --from <path-or-url>`\n";
        return;
    }
    // The listing works without the configuration: remotes then come from the checkouts.
    const std::optional<Operator> op = operator_::load_optional(ws.home);
    const Operator* cfg = op ? &*op : nullptr;
    std::size_t width = 0;
    for (const std::string& n : names) width = std::max(width, text::width(n));
    for (const std::string& n : names) {
        std::string line = text::pad_right(n, width) + "  ";
        if (std::optional<std::string> url = remote::remote_url(ws, n, cfg)) {
            remote::Forge forge = remote::forge_of(cfg, n, *url);
            line += git::redact_url(*url);
            if (forge == remote::Forge::Github || forge == remote::Forge::Gitlab) {
                line += fmt::format("  ({})", remote::forge_word(forge));
            }
        } else {
            line += "(no remote)";
        }
        // One line at a time: a remote lookup may take a moment.
        io.line(line);
    }
}

}  // namespace tolvo::frame
