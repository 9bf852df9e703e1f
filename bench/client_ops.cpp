// The cost of the client operations' own work: taking a dial string apart,
// the MD5 RESULT text of an authentication answer, and a PONG carrying the
// receiver report (jitter-buffer statistics, six elements, a reliable send),
// into a send hook that discards the bytes.
#include <benchmark/benchmark.h>

#include "client/call.h"
#include "client/md5.h"
#include "client/stats.h"
#include "engine/sched.h"
#include "engine/session.h"
#include "engine/state.h"
#include "support/fake_network.h"
#include "support/manual_clock.h"
#include "support/session_state.h"

namespace {

void BM_ParseDialString(benchmark::State &st) {
    iax::client::dial_parts parts;
    for (auto _ : st) {
        auto r = iax::client::parse_dial_string("u7:secret@192.0.2.10:4570/200@inside", parts);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(parts.context);
    }
}
BENCHMARK(BM_ParseDialString);

void BM_Md5ResultText(benchmark::State &st) {
    iax::client::md5_text text;
    for (auto _ : st) {
        bool ok = iax::client::md5_result_text("214748364", "a secret of some length", text);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_Md5ResultText);

void BM_SendPongReport(benchmark::State &st) {
    iax::library_reset();
    iaxtest::ManualClock::install();
    iax_set_networking(iaxtest::discard_send, nullptr);
    iax_session *s = iax_session_new();
    iaxtest::aim_at_peer(s, sockaddr_in{}, 2);
    int sent = 0;
    for (auto _ : st) {
        iaxtest::ManualClock::advance_ms(1);
        int n = iax::client::send_pong_report(s, 1234, iaxtest::ManualClock::now());
        benchmark::DoNotOptimize(n);
        // Each PONG is retained for retransmission; keep the queue short.
        if (++sent % 256 == 0)
            iax::sched_clear();
    }
    iax::library_reset();
    iaxtest::ManualClock::uninstall();
}
BENCHMARK(BM_SendPongReport);

} // namespace
