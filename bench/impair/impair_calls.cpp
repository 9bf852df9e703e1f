// The long run of the impairment test: thousands of calls between two
// processes through a lossy, duplicating and reordering relay on loopback.
//   bench_impair_calls [--calls N] [--concurrent K] [--loss P] [--dup P]
//                      [--reorder P] [--seed S] [--jitterbuffer] [--texts N]
//                      [--digits N] [--hangup-wait MS] [--ipv6]
// Prints the figures and exits 0 only when every call delivered every item
// exactly once and in order and every HANGUP reached the far end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/impair.h"

int main(int argc, char **argv) {
    iaxtest::impaired_run run;
    run.calls = 2000;
    run.concurrent = 50;
    run.run_deadline_ms = 1800000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : "0";
        if (a == "--jitterbuffer") {
            run.jitterbuffer = true;
            continue;
        }
        if (a == "--ipv6") { // both ends and the relay on ::1
            run.ipv6 = true;
            continue;
        }
        ++i;
        if (a == "--calls")
            run.calls = std::atoi(v);
        else if (a == "--concurrent")
            run.concurrent = std::atoi(v);
        else if (a == "--loss")
            run.net.loss = std::atof(v);
        else if (a == "--dup")
            run.net.duplicate = std::atof(v);
        else if (a == "--reorder")
            run.net.reorder = std::atof(v);
        else if (a == "--seed")
            run.net.seed = std::strtoull(v, nullptr, 10);
        else if (a == "--texts")
            run.texts = std::atoi(v);
        else if (a == "--digits")
            run.digits = std::atoi(v);
        else if (a == "--call-deadline")
            run.call_deadline_ms = std::atoi(v);
        else if (a == "--hangup-wait")
            run.hangup_wait_ms = std::atoi(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    std::printf("%d calls, %d at once, loss %.2f, duplication %.2f, reordering %.2f, seed %llu, "
                "jitter buffer %s\n",
                run.calls, run.concurrent, run.net.loss, run.net.duplicate, run.net.reorder,
                static_cast<unsigned long long>(run.net.seed), run.jitterbuffer ? "on" : "off");
    iaxtest::impaired_result res = iaxtest::run_impaired_calls(run);
    std::printf("%s\n", res.summary().c_str());
    return res.all_good() && res.calls_done == run.calls ? 0 : 1;
}
