// iaxphone: a command-line IAX2 softphone on real UDP sockets.
#include "options.h"
#include "phone.h"

#include <cstdio>
#include <cstring>

using namespace iaxphone;

namespace {

struct Runner {
    Command command;
    int (*run)(const Options &);
};

constexpr Runner kRunners[] = {
    {Command::call, run_call},
    {Command::answer, run_answer},
    {Command::reg, run_register},
    {Command::demo, run_demo},
};

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(help_text(nullptr).c_str(), stdout);
        return 0;
    }
    Options opts;
    ParseResult parsed = parse_options(argc, argv, opts);
    if (!parsed.ok) {
        std::fprintf(stderr, "iaxphone: %s\nTry 'iaxphone --help'.\n", parsed.error.c_str());
        return kExitUsage;
    }
    if (opts.help) {
        std::fputs(help_text(&opts.command).c_str(), stdout);
        return 0;
    }
    for (const Runner &r : kRunners)
        if (r.command == opts.command)
            return r.run(opts);
    return kExitUsage;
}
