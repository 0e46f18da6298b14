// Writes a run's deny script for the guard benchmark: `perf_guard <script> <operator-home>
// <user-home> [root...]`, protecting the branch main.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "guard.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: perf_guard <script> <operator-home> <user-home> [root...]\n");
        return 2;
    }
    const std::vector<std::string> roots(argv + 4, argv + argc);
    const tolvo::guard::Homes homes{{argv[2]}, argv[3]};
    std::ofstream(argv[1]) << tolvo::guard::deny_script("main", roots, homes);
    return 0;
}
