#include "entry.hpp"

#include <cstdio>
#include <cstring>

#include "error.hpp"

namespace tolvo::main {

// Placeholder frame until the command-line grammar lands.
int entry(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::puts("tolvo 0.1.0");
        return 0;
    }
    std::fputs("usage: tolvo <COMMAND>\n", stderr);
    return 2;
}

}  // namespace tolvo::main
