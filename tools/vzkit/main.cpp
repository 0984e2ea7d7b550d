// vzkit: the library's jobs (serve, fetch and send files) from the command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/vzkit/cli.h"

namespace {
void print_overview() {
    std::printf("usage: vzkit COMMAND [options]\n\ncommands:\n");
    for (const auto& c : vzcli::commands()) std::printf("  %-12s %s\n", c.name, c.summary);
    std::printf(
        "\n`vzkit COMMAND --help` describes a command. Common options: --json (one "
        "final JSON line), --quiet (no progress bar).\n");
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") ||
        !std::strcmp(argv[1], "help")) {
        print_overview();
        // A missing command is a usage error (2), while asking for help succeeds (0).
        return argc < 2 ? 2 : 0;
    }
    for (const auto& c : vzcli::commands()) {
        if (c.name == std::string(argv[1])) {
            std::vector<std::string> args(argv + 2, argv + argc);
            return c.run(args);
        }
    }
    std::fprintf(stderr, "vzkit: unknown command '%s' (see vzkit --help)\n", argv[1]);
    return 2;
}
