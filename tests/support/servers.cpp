/*
 * Starts git servers on loopback as children and returns once they can be reached or have named
 * their port. The git daemon gets a port picked beforehand and is polled until it accepts; a
 * script server reports its own port on its first line. Either way the child moves into the
 * returned Server, whose owner decides how long it lives. A failed start fails the test and gives
 * nullptr, which callers must check.
 */
#include "support/servers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/run_tolvo.hpp"

namespace tolvo::testing {

namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    sockaddr_in addr = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::unique_ptr<Server> start_git_daemon(const std::filesystem::path& root) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The port is free again once free_port has closed its socket, so another process may take
        // it before the daemon binds; each attempt therefore picks anew.
        const int port = free_port();
        child::Spec spec;
        spec.argv = {"git",          "daemon",      "--listen=127.0.0.1",           "--port=" + std::to_string(port),
                     "--export-all", "--reuseaddr", "--base-path=" + root.string(), root.string()};
        spec.kill_grace = 1000ms;
        auto child = std::make_unique<child::Duplex>(spec, std::nullopt);
        // 250 polls with 20 ms between them give the daemon about 5 s per attempt.
        for (int i = 0; i < 250; ++i) {
            if (accepts(port)) return std::make_unique<Server>(std::move(child), port);
            std::this_thread::sleep_for(20ms);
        }
    }
    ADD_FAILURE() << "git daemon did not come up";
    return nullptr;
}

std::unique_ptr<Server> start_script_server(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env) {
    child::Spec spec;
    spec.argv = argv;
    spec.env.set = env;
    spec.kill_grace = 1000ms;
    auto child = std::make_unique<child::Duplex>(spec, std::chrono::milliseconds(20000));
    std::string line;
    char c;
    while (child->read(&c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("port ")) {
        ADD_FAILURE() << "the server did not start: " << line << child->err();
        return nullptr;
    }
    // "port " is five characters, so "port 8123" gives 8123.
    return std::make_unique<Server>(std::move(child), std::stoi(line.substr(5)));
}

std::unique_ptr<Server> start_http_server(const std::filesystem::path& root,
                                          const std::map<std::string, std::string>& env) {
    return start_script_server({"python3", (fakes_dir() / "git_http_server.py").string(), root.string()}, env);
}

}  // namespace tolvo::testing
