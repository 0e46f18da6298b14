#include "support/escapes.hpp"

#include <signal.h>

#include <fstream>

#include "support/processes.hpp"

namespace tolvo::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kQuiet = " </dev/null >/dev/null 2>&1";

long pid_in(const fs::path& file) {
    std::ifstream in(file);
    long pid = 0;
    if (!(in >> pid)) return 0;
    return pid;
}

}  // namespace

const std::vector<Escape>& escapes() {
    static const std::vector<Escape> kAll{
        // A session of its own, so a group kill misses it; its parent ends at once.
        {"setsid_bg", std::string("setsid sleep 301") + kQuiet + " & echo $! > \"$D/setsid_bg.pid\""},
        // setsid forks by itself and returns.
        {"setsid_f", std::string("setsid -f sh -c 'echo $$ > \"$0/setsid_f.pid\"; exec sleep 302' \"$D\"") + kQuiet},
        // Twice forked: an orphan in the group.
        {"double_fork", std::string("( ( sleep 303") + kQuiet + " & echo $! > \"$D/double_fork.pid\" ) & )"},
        {"nohup_disown",
         std::string("bash -c 'nohup sleep 304 </dev/null >/dev/null 2>&1 & echo $! > \"$0/nohup_disown.pid\"; "
                     "disown' \"$D\"")},
        // Forks, leaves its session, forks again and lets the middle one end: a classic daemon.
        {"daemon", std::string("python3 -c 'import os, sys, time\n"
                               "if os.fork(): sys.exit(0)\n"
                               "os.setsid()\n"
                               "if os.fork(): os._exit(0)\n"
                               "open(sys.argv[1] + \"/daemon.pid\", \"w\").write(str(os.getpid()))\n"
                               "time.sleep(305)\n' \"$D\"") +
                       kQuiet},
        // TERM ignored (the ignored disposition survives the exec): only KILL ends it.
        {"ignores_term",
         std::string("setsid sh -c 'trap \"\" TERM; echo $$ > \"$0/ignores_term.pid\"; exec sleep 306' \"$D\"") +
             kQuiet + " &"},
        // Nothing of its parent's environment, so nothing tells whose it is.
        // Nothing of its parent's environment, so nothing tells whose it is. The pid is written
        // once the environment is gone.
        {"env_cleared",
         std::string("env -i \"$(command -v setsid)\" \"$(command -v sh)\" -c 'echo $$ > \"$1/env_cleared.pid\"; exec "
                     "\"$0\" 307' \"$(command -v sleep)\" \"$D\"") +
             kQuiet + " &"},
    };
    return kAll;
}

std::string escape_script(const fs::path& dir) {
    std::string script = "D='" + dir.string() + "'\n";
    for (const Escape& e : escapes()) script += e.script + "\n";
    for (const Escape& e : escapes()) script += "while [ ! -s \"$D/" + e.name + ".pid\" ]; do sleep 0.02; done\n";
    return script;
}

std::vector<std::string> running_escapes(const fs::path& dir) {
    std::vector<std::string> out;
    for (const Escape& e : escapes()) {
        const long pid = pid_in(dir / (e.name + ".pid"));
        if (pid <= 1) out.push_back(e.name + " (no pid)");
        else if (still_running(pid)) out.push_back(e.name + " (" + std::to_string(pid) + ")");
    }
    return out;
}

void kill_escapes(const fs::path& dir) {
    for (const Escape& e : escapes()) {
        const long pid = pid_in(dir / (e.name + ".pid"));
        if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

}  // namespace tolvo::testing
