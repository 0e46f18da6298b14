// The floor of a read command: opens and reads the same files and does nothing else.
//
//   perf_read tasks <dir>     every *.md file directly in <dir>
//   perf_read runs <dir>      <dir>/*/run.json
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string what = argv[1];
    const std::string dir = argv[2];
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 1;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (what == "tasks" && name.size() > 3 && name.ends_with(".md")) files.push_back(dir + "/" + name);
        if (what == "runs") files.push_back(dir + "/" + name + "/run.json");
    }
    closedir(d);
    static char buf[1 << 16];
    unsigned long long total = 0;
    for (const auto& f : files) {
        const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) total += static_cast<unsigned long long>(got);
        close(fd);
    }
    std::printf("%zu files, %llu bytes\n", files.size(), total);
    return 0;
}
