#include "frame/daemon_cmd.hpp"

#include <ostream>

#include "config/operator_starter.hpp"
#include "error.hpp"
#include "config/operator.hpp"
#include "config/workspace.hpp"

namespace tolvo::frame {

// Only `--init` is here so far; the daemon itself, `--stop` and `--install` come with the queue.
void cmd_daemon(Workspace& ws, const cli::DaemonArgs& args, Console io) {
    if (args.init) {
        auto p = operator_::write_starter(ws.home);
        io.out << "wrote " << p.string() << " — edit it, then `tolvo daemon`\n";
        return;
    }
    throw Error("`tolvo daemon` is not built yet");
}

}  // namespace tolvo::frame
