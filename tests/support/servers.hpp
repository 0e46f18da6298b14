#pragma once
// Git servers on 127.0.0.1 for the network tests: `git daemon` and `git http-backend` behind
// the loopback web server of the fakes folder. Each runs as a child of the test and is ended
// with its process group when the object goes.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/child_duplex.hpp"

namespace tolvo::testing {

/// A server child and the port it listens on.
class Server {
public:
    Server(std::unique_ptr<child::Duplex> child, int port) : child_(std::move(child)), port_(port) {}
    int port() const { return port_; }

private:
    std::unique_ptr<child::Duplex> child_;
    int port_;
};

/// `git daemon` serving every repository under `root` (git://127.0.0.1:<port>/<name>).
/// Fails the calling test when it does not come up.
std::unique_ptr<Server> start_git_daemon(const std::filesystem::path& root);

/// A loopback server script started as `argv` that prints "port N" on its first line.
/// Fails the calling test when it does not.
std::unique_ptr<Server> start_script_server(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env = {});

/// The fakes' web server in front of `git http-backend` for the repositories under `root`
/// (http://127.0.0.1:<port>/<name>), with `env` added to its environment (its TOLVO_FAKE_HTTP_*
/// settings).
std::unique_ptr<Server> start_http_server(const std::filesystem::path& root,
                                          const std::map<std::string, std::string>& env = {});

}  // namespace tolvo::testing
