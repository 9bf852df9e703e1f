// The long run of the impairment test: thousands of calls between two
// processes through a lossy, duplicating and reordering relay on loopback;
// kUsage below (printed by --help) says how to run it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/impair.h"

namespace {

constexpr char kUsage[] =
    "bench_impair_calls [--calls N] [--concurrent K] [--loss P] [--dup P] [--reorder P]\n"
    "                   [--seed S] [--jitterbuffer] [--texts N] [--digits N]\n"
    "                   [--call-deadline MS] [--hangup-wait MS] [--drop-first-news N] [--ipv6]\n"
    "bench_impair_calls --storms [--seed S] [--scale F]\n"
    "Calls between two processes through a relay on loopback that drops, duplicates and\n"
    "reorders datagrams; each side sends numbered texts and digits and checks that each\n"
    "arrives once and in order. Prints the figures (among them how long each call took from\n"
    "its ANSWER until every item was through both ways) and exits 0 only when every call\n"
    "delivered every item exactly once and in order and every HANGUP reached the far end.\n"
    "--drop-first-news N drops the first N copies of each call's NEW, so the call starts N\n"
    "retransmissions (some 12 s for five) after the caller's clock.\n"
    "--storms runs the three hard cases of the flood benchmark one after the other, each\n"
    "against its targets, in about four minutes: 3,000 calls at 20% loss and 500 at 40%,\n"
    "both with the jitter buffer on (every item once and in order), and 20 calls whose\n"
    "first five NEWs are dropped (the same, and every call's items through within a second\n"
    "of its ANSWER); --scale multiplies their call counts (0.1 for a quick look).\n";

struct storm {
    const char *name;
    const char *what;
    int calls, concurrent;
    double loss;
    int drop_first_news;
    // At 40% loss a call's NEW, its items and the caller's HANGUP each may
    // need many retransmissions: the call and the callee's wait for the
    // HANGUP get longer than the default 60 s and 40 s.
    int call_deadline_ms, hangup_wait_ms;
    // With nothing else wrong on the link, every call's exchange (the
    // items both ways at 20 ms gaps) is through within this long of its
    // ANSWER, however late the call started: nothing is held back by its
    // timestamp. 0: no such target.
    long long max_exchange_ms;
};

// The loss runs keep the relay's default duplication and reordering; the
// late NEW has nothing else wrong with its link, so only the late start
// can put an item out of order or hold it back.
constexpr storm kStorms[] = {
    {"loss-20-jb", "20% loss, 5% duplication, 10% reordering, jitter buffer on", 3000, 100, 0.20, 0,
     60000, 40000, 0},
    {"loss-40-jb", "40% loss, 5% duplication, 10% reordering, jitter buffer on", 500, 100, 0.40, 0,
     150000, 90000, 0},
    {"late-new", "the first five copies of each NEW dropped, nothing else, jitter buffer on", 20,
     20, 0, 5, 60000, 40000, 1000},
};

void print_run(const iaxtest::impaired_run &run) {
    std::printf("%d calls, %d at once, loss %.2f, duplication %.2f, reordering %.2f, seed %llu, "
                "jitter buffer %s",
                run.calls, run.concurrent, run.net.loss, run.net.duplicate, run.net.reorder,
                static_cast<unsigned long long>(run.net.seed), run.jitterbuffer ? "on" : "off");
    if (run.net.drop_first_news)
        std::printf(", first %d NEWs of each call dropped", run.net.drop_first_news);
    std::printf("\n");
}

bool good(const iaxtest::impaired_run &run, const iaxtest::impaired_result &res) {
    return res.all_good() && res.calls_done == run.calls;
}

int run_storms(uint64_t seed, double scale) {
    int failures = 0;
    for (const storm &s : kStorms) {
        iaxtest::impaired_run run;
        run.calls = std::max(1, static_cast<int>(s.calls * scale));
        run.concurrent = std::min(run.calls, s.concurrent);
        run.jitterbuffer = true;
        run.net.loss = s.loss;
        run.net.drop_first_news = s.drop_first_news;
        if (s.drop_first_news)
            run.net.duplicate = run.net.reorder = 0;
        run.net.seed = seed;
        run.call_deadline_ms = s.call_deadline_ms;
        run.hangup_wait_ms = s.hangup_wait_ms;
        run.run_deadline_ms = 1800000;
        std::printf("== %s: %s\n  ", s.name, s.what);
        print_run(run);
        std::fflush(stdout);
        iaxtest::impaired_result res = iaxtest::run_impaired_calls(run);
        std::printf("  %s\n", res.summary().c_str());
        const bool ok = good(run, res);
        std::printf("  target: every text and digit once and in order in all %d calls, every "
                    "HANGUP through: %s (%zu of %d calls out of order)\n",
                    run.calls, ok ? "met" : "MISSED", res.wrong_calls.size(), run.calls);
        failures += !ok;
        if (s.max_exchange_ms > 0) {
            const bool in_time =
                res.calls_done == run.calls && res.exchange_ms_at(1) <= s.max_exchange_ms;
            std::printf("  target: every call's items through both ways within %lld ms of its "
                        "ANSWER: %s (the slowest %lld ms)\n",
                        s.max_exchange_ms, in_time ? "met" : "MISSED", res.exchange_ms_at(1));
            failures += !in_time;
        }
    }
    std::printf("%s\n", failures ? "SOME TARGETS MISSED" : "every target met");
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    iaxtest::impaired_run run;
    run.calls = 2000;
    run.concurrent = 50;
    run.run_deadline_ms = 1800000;
    bool storms = false;
    double scale = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : "0";
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--jitterbuffer") {
            run.jitterbuffer = true;
            continue;
        }
        if (a == "--ipv6") { // both ends and the relay on ::1
            run.ipv6 = true;
            continue;
        }
        if (a == "--storms") {
            storms = true;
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
        else if (a == "--drop-first-news")
            run.net.drop_first_news = std::atoi(v);
        else if (a == "--scale")
            scale = std::atof(v);
        else {
            std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (storms)
        return run_storms(run.net.seed, scale > 0 ? scale : 1);
    print_run(run);
    iaxtest::impaired_result res = iaxtest::run_impaired_calls(run);
    std::printf("%s\n", res.summary().c_str());
    return good(run, res) ? 0 : 1;
}
