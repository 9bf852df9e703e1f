// iaxphone: a command-line IAX2 softphone on real UDP sockets.
#include "options.h"
#include "phone.h"

#include <cstdio>

using namespace iaxphone;

namespace {

struct Runner {
    Command command;
    int (*run)(const Options &);
};

constexpr Runner kRunners[] = {
    {Command::call, run_call}, {Command::answer, run_answer}, {Command::reg, run_register},
    {Command::demo, run_demo}, {Command::load, run_load},
};

} // namespace

int main(int argc, char **argv) {
    Options opts;
    ParseResult parsed = parse_options(argc, argv, opts);
    if (!parsed.ok) {
        std::fprintf(stderr, "iaxphone: %s\n", parsed.error.c_str());
        return parsed.failed ? kExitFailure : kExitUsage;
    }
    if (!parsed.output.empty()) {
        std::fputs(parsed.output.c_str(), stdout);
        return 0;
    }
    for (const Runner &r : kRunners)
        if (r.command == opts.command)
            return r.run(opts);
    return kExitUsage;
}
