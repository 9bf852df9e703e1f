// Calls between two real processes over loopback, through a UDP relay that
// drops, duplicates and reorders datagrams from a seeded generator. Every
// call sends numbered texts and DTMF digits both ways and both ends check
// that each arrives exactly once and in order, and that the caller's HANGUP
// reaches the callee. Used by a short socket test and a long benchmark run.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace iaxtest {

// What the relay does to each datagram, independently in both directions.
struct impairment {
    double loss = 0.20;      // dropped
    double duplicate = 0.05; // sent twice (each copy impaired on its own)
    double reorder = 0.10;   // held back reorder_min_ms..reorder_max_ms
    int reorder_min_ms = 5;
    int reorder_max_ms = 80;
    // The first this many copies of each call's NEW (caller to callee) are
    // dropped before anything else is drawn, so the call starts that many
    // retransmissions late on the caller's clock.
    int drop_first_news = 0;
    uint64_t seed = 1;
};

struct impaired_run {
    int calls = 20;       // calls placed in all
    int concurrent = 10;  // calls in progress at once
    int texts = 7;        // texts each side sends per call
    int digits = 7;       // digits each side sends per call
    int item_gap_ms = 20; // between two items a side sends
    bool jitterbuffer = false;
    bool ipv6 = false;            // both ends and the relay on ::1 instead of 127.0.0.1
    int call_deadline_ms = 60000; // a call not done by then counts as stuck
    int hangup_wait_ms = 40000;   // the callee's wait for the HANGUP once done
    int run_deadline_ms = 120000; // the whole run
    impairment net;
};

struct impaired_result {
    int calls_done = 0;        // caller got everything and hung up
    int calls_failed = 0;      // ended early, stuck, or delivered wrongly (either side)
    int callee_calls = 0;      // NEWs seen by the callee
    int hangups_received = 0;  // at the callee
    int hangups_missed = 0;    // callee done but no HANGUP within hangup_wait_ms
    int wrong_deliveries = 0;  // items duplicated, missing or out of order (both sides)
    std::set<int> wrong_calls; // the calls those items belonged to
    // Per call the caller completed: from its ANSWER to the callee's "ok"
    // (every item through both ways), in ms. On a clean link about the
    // items' gaps; an item held back (by its timestamp, say) shows here.
    std::vector<long long> exchange_ms;
    long long datagrams = 0; // into the relay
    long long dropped = 0, duplicated = 0, reordered = 0;
    long long news_dropped = 0; // of those dropped, NEWs held off by drop_first_news
    long long wall_ms = 0;
    bool timed_out = false;            // the run deadline passed
    std::vector<std::string> failures; // the first few, described
    bool all_good() const {
        return !timed_out && calls_failed == 0 && wrong_deliveries == 0 && hangups_missed == 0;
    }
    // The exchange time at quantile q (0.5: the median, 1: the slowest); 0
    // when no call completed.
    long long exchange_ms_at(double q) const;
    std::string summary() const;
};

// Forks the callee and the caller (each a process with its own library),
// relays between them until both are done or the deadline passes, and
// collects their findings. Ports are chosen by the system on 127.0.0.1 (on
// ::1 with run.ipv6).
impaired_result run_impaired_calls(const impaired_run &run);

} // namespace iaxtest
