/*
 * Runs a batch of calls between two forked processes, with the parent relaying their datagrams and
 * losing, doubling or delaying some on the way. The callee is forked first and reports its port
 * through a pipe; then the caller is forked and dials the parent's socket instead of the callee.
 * Both sides send numbered texts and digits and check what arrives against the next one due. Once
 * both directions are through, the callee sends "ok" and the caller hangs up. Each child writes
 * its findings as text lines into a pipe, and the parent adds them up. Closing a stop pipe tells
 * one child that the other has finished.
 */
#include "support/impair.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <queue>
#include <set>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iaxkit/iaxkit.h>

#include "engine/state.h"
#include "support/loopback_udp.h"

namespace iaxtest {
namespace {

// Digit number n of a call is kDigits[n % 12], on the sending and the checking side alike, so
// number 12 is '0' again. The modulus is 12, not the array size, which counts the terminator.
constexpr char kDigits[] = "0123456789*#";
// Limits the kept failure lines, in each child and again in the merged result. The counters go on
// past it.
constexpr int kMaxFailuresKept = 40;

// Uses the steady clock, so a change of the system time cannot move a deadline. The values are
// good for differences, not as dates.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A pipe may take less than was offered, so this goes on from where the last write stopped. Any
// error but EINTR ends it without a report.
void write_all(int fd, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// ---- One side of a call ---------------------------------------------------

// What one side sends and what it has received of the other side's items.
struct call_side {
    // The caller numbers its calls from 0 and dials the number as the extension, so both processes
    // know a call by the same id.
    int id = 0;
    iax_session *session = nullptr;
    bool up = false;
    // The counters are also sequence numbers: the next text to send is texts_sent in decimal, and
    // the next one due is texts_got.
    int texts_sent = 0, digits_sent = 0;
    int texts_got = 0, digits_got = 0;
    long long next_item_ms = 0;
    long long started_ms = 0;
    long long up_ms = 0;       // caller: when the ANSWER came
    long long complete_ms = 0; // when both directions were through (0: not yet)
    bool finished = false;
    bool confirmed = false; // caller: the callee's "ok" arrived
};

// Findings of one process, written to the parent as "key value" lines.
struct findings {
    // The keys have to be ones that take_findings knows; it passes over others in silence.
    std::map<std::string, long long> counts;
    std::set<int> wrong_calls;
    std::vector<long long> exchange_ms; // caller: ANSWER to the callee's "ok", each call
    std::vector<std::string> failures;
    void fail(const std::string &what) {
        ++counts["failed"];
        if (failures.size() < kMaxFailuresKept)
            failures.push_back(what);
    }
    // A finding that is no failure of the call itself.
    void note(const char *key, const std::string &what) {
        ++counts[key];
        if (failures.size() < kMaxFailuresKept)
            failures.push_back(what);
    }
    // `call`: the call whose item it was; a call counts once however many of
    // its items went wrong, on either side.
    void wrong(int call, const std::string &what) {
        ++counts["wrong"];
        wrong_calls.insert(call);
        if (failures.size() < kMaxFailuresKept)
            failures.push_back(what);
    }
    // One finding per line, cut at the first space by the reader. A value may therefore hold
    // spaces, but a line break in it would start a new finding.
    std::string text() const {
        std::string out;
        for (const auto &[k, v] : counts)
            out += k + " " + std::to_string(v) + "\n";
        for (int id : wrong_calls)
            out += "wrong_call " + std::to_string(id) + "\n";
        for (long long ms : exchange_ms)
            out += "exchange_ms " + std::to_string(ms) + "\n";
        for (const std::string &f : failures)
            out += "fail " + f + "\n";
        return out;
    }
};

class endpoint {
  public:
    endpoint(const impaired_run &run, const char *role) : run_(run), role_(role) {}

    // Sends the next item when its time has come.
    void send_items(call_side &c, long long now) {
        // The due time moves on by the gap, not from now, so a late round catches up. With a gap
        // of 20 ms and a round 50 ms late, the items due at 0, 20 and 40 all go out in this loop.
        while (c.up && now >= c.next_item_ms && !all_sent(c)) {
            bool text_turn = (c.texts_sent + c.digits_sent) % 2 == 0;
            // Texts and digits take turns until one kind runs out, then the rest of the other
            // follows. With 3 texts and 1 digit the order is text, digit, text, text.
            if ((text_turn && c.texts_sent < run_.texts) || c.digits_sent >= run_.digits) {
                std::string t = std::to_string(c.texts_sent);
                if (iax_send_text(c.session, t.c_str()) < 0)
                    out.fail(where(c) + "iax_send_text failed: " + iax_errstr);
                // Counted even if the send failed; otherwise the loop would try the same item
                // again without end.
                ++c.texts_sent;
            } else {
                if (iax_send_dtmf(c.session, kDigits[c.digits_sent % 12]) < 0)
                    out.fail(where(c) + "iax_send_dtmf failed: " + iax_errstr);
                ++c.digits_sent;
            }
            c.next_item_ms += run_.item_gap_ms;
        }
    }

    bool all_sent(const call_side &c) const {
        return c.texts_sent == run_.texts && c.digits_sent == run_.digits;
    }
    bool all_got(const call_side &c) const {
        return c.texts_got == run_.texts && c.digits_got == run_.digits;
    }

    // Checks one received item against the next expected one.
    void receive(call_side &c, const iax_event *e) {
        // Whatever is not a text is taken for a digit, so callers pass in just TEXT and DTMF
        // events.
        if (e->kind == IAX_EV_TEXT) {
            // The payload need not end in a null byte: the length limits the search for one.
            std::string t(
                reinterpret_cast<const char *>(e->data),
                strnlen(reinterpret_cast<const char *>(e->data), static_cast<size_t>(e->datalen)));
            // "ok" counts once, and not before the last numbered text. An early or second "ok"
            // falls through to the comparison below and is reported as wrong. A wrong item leaves
            // the counter alone: if "2" comes where 1 is due, 1 stays due, the later texts are
            // wrong too, and the call never counts as complete.
            if (t == "ok" && c.texts_got == run_.texts && !c.confirmed)
                c.confirmed = true;
            else if (t != std::to_string(c.texts_got))
                out.wrong(c.id, where(c) + "text '" + t + "' where " + std::to_string(c.texts_got) +
                                    " was due");
            else
                ++c.texts_got;
        } else {
            char want = kDigits[c.digits_got % 12];
            // The first test catches a digit beyond the last one, which could match the repeating
            // pattern by chance.
            if (c.digits_got >= run_.digits || e->subclass != want)
                out.wrong(c.id, where(c) + "digit '" + static_cast<char>(e->subclass) +
                                    "' where '" + want + "' (#" + std::to_string(c.digits_got) +
                                    ") was due");
            else
                ++c.digits_got;
        }
    }

    std::string where(const call_side &c) const {
        return std::string(role_) + " call " + std::to_string(c.id) + ": ";
    }

    // The failure line of a call that ended before its exchange was done.
    std::string ended_early(const call_side &c, int kind) const {
        return where(c) + "ended early by event " + std::to_string(kind) + ": sent " +
               std::to_string(c.texts_sent) + "/" + std::to_string(c.digits_sent) + ", got " +
               std::to_string(c.texts_got) + "/" + std::to_string(c.digits_got);
    }

    // Waits for the socket or the next timer, at most `limit_ms`, then hands
    // every event there is now to `on_event`.
    template <class F>
    void pump(int limit_ms, F &&on_event) {
        int wait = iax_time_to_next_event();
        // A negative time means that no timer is pending, so just the limit applies.
        if (wait < 0 || wait > limit_ms)
            wait = limit_ms;
        pollfd p{iax_get_fd(), POLLIN, 0};
        poll(&p, 1, wait < 0 ? 0 : wait);
        // Stops after two looks that found neither an event nor data on the socket. Waiting data
        // sets the count back to 0, so a burst is worked off before the caller's loop goes on.
        for (int idle = 0; idle < 2;) {
            iax_event *e = iax_get_event(0);
            if (!e) {
                pollfd q{iax_get_fd(), POLLIN, 0};
                idle = poll(&q, 1, 0) > 0 ? 0 : idle + 1;
                continue;
            }
            // The event is freed right after the callback, which must not keep a pointer into it.
            on_event(e);
            iax_event_free(e);
        }
    }

    // The call of an event's session. A HANGUP or REJECT names a session
    // the library has already destroyed, so the pointer is only a key here.
    call_side *call_of(iax_session *s) {
        auto it = by_session.find(s);
        return it == by_session.end() ? nullptr : it->second;
    }

    findings out;
    // Points into the caller's or callee's `calls` map. That works because a std::map does not
    // move its elements when others come or go; a vector there would leave these pointers
    // dangling.
    std::map<iax_session *, call_side *> by_session;

  protected:
    const impaired_run &run_;
    const char *role_;
};

// Set before trace_line is handed to the library, so the callback has a file to write to.
FILE *g_trace = nullptr;
void trace_line(const char *text) {
    std::fputs(text, g_trace);
}

// Returns a negative value on failure; the callee passes any other value on as its port.
int start_library(const impaired_run &run, const char *role) {
    iax::library_reset(); // whatever the parent process did with its copy
    // IMPAIR_TRACE=DIR: each process writes the library's trace and debug
    // log to DIR/<role>.log, for finding out what went wrong in a call.
    if (const char *dir = std::getenv("IMPAIR_TRACE")) {
        std::string path = std::string(dir) + "/" + role + ".log";
        // Reopening stderr itself sends whatever else the process prints there into the same log.
        if (std::freopen(path.c_str(), "w", stderr)) {
            g_trace = stderr;
            iax_set_output(trace_line);
            iax_enable_debug();
        }
    }
    if (!run.jitterbuffer)
        iax_disable_jitterbuffer();
    if (run.ipv6) {
        const sockaddr_in6 here = loopback6(0);
        return iax_init_bind(reinterpret_cast<const sockaddr *>(&here), sizeof here, 0);
    }
    return iax_init(-1);
}

// ---- The caller process -----------------------------------------------------

void run_caller(const impaired_run &run, uint16_t relay_port, int stop_fd, int result_fd) {
    endpoint ep(run, "caller");
    if (start_library(run, "caller") < 0) {
        ep.out.fail(std::string("caller: iax_init failed: ") + iax_errstr);
        write_all(result_fd, ep.out.text());
        return;
    }
    std::map<int, call_side> calls; // by id
    int started = 0;
    const long long deadline = now_ms() + run.run_deadline_ms;
    while (now_ms() < deadline) {
        long long now = now_ms();
        // Tops up the calls in progress to `concurrent`. Finished calls are erased further down,
        // so the map size is the number still open, while `started` counts all calls and supplies
        // the next id.
        while (started < run.calls && static_cast<int>(calls.size()) < run.concurrent) {
            call_side &c = calls[started];
            c.id = started++;
            c.started_ms = now;
            c.session = iax_session_new();
            ep.by_session[c.session] = &c;
            std::string dial = std::string(run.ipv6 ? "[::1]:" : "127.0.0.1:") +
                               std::to_string(relay_port) + "/" + std::to_string(c.id);
            if (iax_call(c.session, "100", "impair", dial.c_str(), nullptr, 0, IAX_FORMAT_ULAW,
                         IAX_FORMAT_ULAW) < 0) {
                ep.out.fail(ep.where(c) + "iax_call failed: " + iax_errstr);
                iax_destroy(c.session);
                c.finished = true;
            }
        }
        for (auto &[id, c] : calls) {
            if (c.finished)
                continue;
            ep.send_items(c, now);
            // The callee's "ok" says our items all arrived: only then may
            // the call end without losing any.
            if (c.up && ep.all_sent(c) && ep.all_got(c) && c.confirmed) {
                iax_hangup(c.session, "done");
                ++ep.out.counts["done"];
                // The time runs to the start of this round, not to the moment "ok" was read, so it
                // includes what was left of the last pump.
                ep.out.exchange_ms.push_back(now - c.up_ms);
                c.finished = true;
            } else if (now - c.started_ms > run.call_deadline_ms) {
                ep.out.fail(ep.where(c) + "stuck: sent " + std::to_string(c.texts_sent) + "/" +
                            std::to_string(c.digits_sent) + ", got " + std::to_string(c.texts_got) +
                            "/" + std::to_string(c.digits_got));
                iax_destroy(c.session);
                c.finished = true;
            }
        }
        // The lookup entry has to go with its call, or it would point at an erased element.
        std::erase_if(calls, [&](const auto &kv) {
            auto it = ep.by_session.find(kv.second.session);
            // A new session can get the address of one already destroyed, and the loop above has
            // then pointed this key at the new call. Comparing the element keeps that entry when
            // the old call is erased.
            if (kv.second.finished && it != ep.by_session.end() && it->second == &kv.second)
                ep.by_session.erase(it);
            return kv.second.finished;
        });
        if (started == run.calls && calls.empty())
            break;
        // Waiting no longer than one item gap brings the loop back in time for the next item.
        ep.pump(run.item_gap_ms, [&](iax_event *e) {
            call_side *c = ep.call_of(e->session);
            if (!c || c->finished)
                return;
            switch (e->kind) {
            case IAX_EV_ANSWER:
                // A repeated ANSWER must not restart the item clock or the measured time.
                if (!c->up) {
                    c->up = true;
                    c->next_item_ms = c->up_ms = now_ms();
                }
                break;
            case IAX_EV_TEXT:
            case IAX_EV_DTMF:
                ep.receive(*c, e);
                break;
            case IAX_EV_HANGUP:
            case IAX_EV_REJECT:
            case IAX_EV_TIMEOUT:
                ep.out.fail(ep.ended_early(*c, e->kind));
                // After a timeout the session is still there to destroy. For HANGUP and REJECT the
                // library has done that itself, and a second destroy would use a dead pointer.
                if (e->kind == IAX_EV_TIMEOUT)
                    iax_destroy(e->session);
                c->finished = true;
                break;
            default:
                break;
            }
        });
    }
    if (!calls.empty())
        ep.out.fail("caller: run deadline passed with calls in progress");
    // The library may still be sending what the last calls left (a HANGUP
    // waiting for its acknowledgement): let it finish, as long as that takes.
    // The parent says when the callee is done with every call.
    const long long linger_until = now_ms() + run.hangup_wait_ms;
    // Ends when the library has no timer left, when the wait is over, or when the parent closes
    // its end of the stop pipe. Nothing is ever written to that pipe; its end of file is what poll
    // reports.
    while (iax_time_to_next_event() >= 0 && now_ms() < linger_until) {
        pollfd p{stop_fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0)
            break;
        ep.pump(50, [](iax_event *) {});
    }
    write_all(result_fd, ep.out.text());
}

// ---- The callee process -----------------------------------------------------

void run_callee(const impaired_run &run, int port_fd, int stop_fd, int result_fd) {
    endpoint ep(run, "callee");
    int port = start_library(run, "callee");
    // A port of 0 tells the parent that the start failed. The newline marks the number as whole,
    // so a partly read one is not used.
    write_all(port_fd, std::to_string(port < 0 ? 0 : port) + "\n");
    close(port_fd);
    if (port < 0) {
        ep.out.fail(std::string("callee: iax_init failed: ") + iax_errstr);
        write_all(result_fd, ep.out.text());
        return;
    }
    std::map<int, call_side> calls; // by id
    long long stop_at = 0;          // the caller is gone: finish by then
    // Longer than the caller's deadline by the hangup wait, so calls the caller ends late can
    // still be closed here.
    const long long deadline = now_ms() + run.run_deadline_ms + run.hangup_wait_ms;
    while (now_ms() < deadline) {
        long long now = now_ms();
        // Looks for the caller's end until it is first seen. The time is then fixed, so later
        // rounds do not push it back.
        if (stop_at == 0) {
            pollfd p{stop_fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0)
                stop_at = now + run.hangup_wait_ms;
        }
        bool active = false;
        for (auto &[id, c] : calls) {
            if (c.finished)
                continue;
            ep.send_items(c, now);
            // The "ok" goes out after this side's last numbered text, so the caller, checking in
            // order, finds it due. complete_ms keeps it from being sent twice and starts the wait
            // for the HANGUP.
            if (!c.complete_ms && ep.all_sent(c) && ep.all_got(c)) {
                c.complete_ms = now;
                if (iax_send_text(c.session, "ok") < 0)
                    ep.out.fail(ep.where(c) + "iax_send_text failed: " + iax_errstr);
            }
            // Both directions were through by now, so a missing HANGUP is noted apart and does not
            // make the call a failure.
            if (c.complete_ms && now - c.complete_ms > run.hangup_wait_ms) {
                ep.out.note("hangups_missed", ep.where(c) + "no HANGUP within " +
                                                  std::to_string(run.hangup_wait_ms) + " ms");
                iax_destroy(c.session);
                c.finished = true;
            }
            active |= !c.finished;
        }
        // Two ways out: the caller is gone and nothing is open or the wait is over, or all
        // expected calls have come and ended. The second works because finished calls stay in this
        // map, so its size is the number of different ids seen.
        if ((stop_at && (!active || now > stop_at)) ||
            (!active && static_cast<int>(calls.size()) == run.calls))
            break;
        ep.pump(run.item_gap_ms, [&](iax_event *e) {
            if (e->kind == IAX_EV_NEW) {
                int id = e->ies.called_number ? std::atoi(e->ies.called_number) : -1;
                // Counts a second NEW for the same id too, so the total exceeds the number of
                // calls when a repeated NEW was taken for a new call.
                ++ep.out.counts["calls"];
                // Finished calls are still in the map, so a NEW that turns up after its call has
                // ended is caught as well.
                if (calls.count(id)) {
                    ep.out.wrong(id, "callee call " + std::to_string(id) + ": a second NEW");
                    iax_destroy(e->session);
                    return;
                }
                call_side &c = calls[id];
                c.id = id;
                c.session = e->session;
                c.started_ms = now_ms();
                ep.by_session[c.session] = &c;
                iax_accept(c.session, IAX_FORMAT_ULAW);
                iax_answer(c.session);
                // The callee starts sending right after its ANSWER, without waiting for a sign
                // that it arrived.
                c.up = true;
                c.next_item_ms = now_ms();
                return;
            }
            call_side *c = ep.call_of(e->session);
            if (!c || c->finished)
                return;
            switch (e->kind) {
            case IAX_EV_TEXT:
            case IAX_EV_DTMF:
                ep.receive(*c, e);
                break;
            case IAX_EV_HANGUP:
                if (ep.all_got(*c)) {
                    ++ep.out.counts["hangups"];
                } else {
                    ep.out.fail(ep.where(*c) + "HANGUP before everything arrived: got " +
                                std::to_string(c->texts_got) + "/" + std::to_string(c->digits_got));
                }
                c->finished = true;
                break;
            case IAX_EV_REJECT:
            case IAX_EV_TIMEOUT:
                // With everything exchanged, just the HANGUP is missing, which is noted; anything
                // less is a failed call.
                if (ep.all_got(*c) && ep.all_sent(*c)) {
                    ep.out.note("hangups_missed",
                                ep.where(*c) + "timed out waiting for the HANGUP");
                } else {
                    ep.out.fail(ep.ended_early(*c, e->kind));
                }
                if (e->kind == IAX_EV_TIMEOUT)
                    iax_destroy(e->session);
                c->finished = true;
                break;
            default:
                break;
            }
        });
    }
    // Reached with open calls when the deadline or the wait after the caller's end has passed.
    for (auto &[id, c] : calls)
        if (!c.finished)
            ep.out.fail(ep.where(c) + "still open at the end");
    write_all(result_fd, ep.out.text());
}

// ---- The relay (the parent) -------------------------------------------------

struct held_datagram {
    long long due_ms;
    // Counts up with each held datagram and breaks ties, since a priority queue promises no order
    // among equals.
    uint64_t order;
    int fd;
    sockaddr_storage to;
    std::vector<uint8_t> bytes;
    // std::greater uses this to bring the earliest datagram to the top. Of two due at 100 with
    // orders 3 and 4, number 3 leaves first.
    bool operator>(const held_datagram &o) const {
        return due_ms != o.due_ms ? due_ms > o.due_ms : order > o.order;
    }
};

// Decides the fate of each datagram in a fixed order: held-off NEW, loss, duplication, then a
// delay for each copy. All draws come from one seeded generator, so they follow the order in which
// datagrams arrive; the same seed repeats a run just as far as that order repeats.
class relay {
  public:
    relay(const impairment &imp, impaired_result &res) : imp_(imp), res_(res), rng_(imp.seed) {}

    // `to_callee`: the datagram came from the caller.
    void forward(int fd, const sockaddr_storage &to, const uint8_t *bytes, size_t len,
                 bool to_callee) {
        ++res_.datagrams;
        if (to_callee && imp_.drop_first_news > 0 && is_new(bytes, len)) {
            // Keyed by the caller's call number, which every copy repeats.
            int &seen = news_seen_[static_cast<uint16_t>((bytes[0] & 0x7f) << 8 | bytes[1])];
            if (seen++ < imp_.drop_first_news) {
                ++res_.dropped;
                // A held-off NEW is in both counters; news_dropped is a part of dropped, not an
                // addition to it.
                ++res_.news_dropped;
                return;
            }
        }
        if (chance(imp_.loss)) {
            ++res_.dropped;
            return;
        }
        int copies = 1;
        if (chance(imp_.duplicate)) {
            ++res_.duplicated;
            copies = 2;
        }
        for (int i = 0; i < copies; ++i) {
            // Each copy draws for itself, so one may go at once while its twin is held, and both
            // may be counted as reordered.
            if (chance(imp_.reorder)) {
                ++res_.reordered;
                // The minimum must not exceed the maximum, which the distribution requires.
                std::uniform_int_distribution<int> delay(imp_.reorder_min_ms, imp_.reorder_max_ms);
                // The bytes are copied because the receive buffer is used again for the next
                // datagram.
                held_.push({now_ms() + delay(rng_), order_++, fd, to,
                            std::vector<uint8_t>(bytes, bytes + len)});
            } else {
                send(fd, to, bytes, len);
            }
        }
    }

    // Sends what has fallen due; returns the ms to the next one (-1: none).
    int release_due() {
        long long now = now_ms();
        while (!held_.empty() && held_.top().due_ms <= now) {
            // A reference into the queue, so the pop has to come after the send.
            const held_datagram &h = held_.top();
            send(h.fd, h.to, h.bytes.data(), h.bytes.size());
            held_.pop();
        }
        // What is left on top is due later than `now`, so the result is at least 1 and the
        // parent's poll does not spin.
        return held_.empty() ? -1 : static_cast<int>(held_.top().due_ms - now);
    }

  private:
    static bool is_new(const uint8_t *bytes, size_t len) {
        return len >= 12 && (bytes[0] & 0x80) && bytes[10] == IAX_FRAME_IAX &&
               bytes[11] == IAX_CMD_NEW;
    }
    // The draw lies in [0, 1), so a probability of 0 never hits and 1 always does.
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    static void send(int fd, const sockaddr_storage &to, const uint8_t *bytes, size_t len) {
        const socklen_t tolen =
            to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        // The result is ignored: a datagram that cannot be sent is simply lost, without being
        // counted as dropped.
        sendto(fd, bytes, len, 0, reinterpret_cast<const sockaddr *>(&to), tolen);
    }

    const impairment &imp_;
    impaired_result &res_;
    std::mt19937_64 rng_;
    std::priority_queue<held_datagram, std::vector<held_datagram>, std::greater<>> held_;
    uint64_t order_ = 0;
    std::map<uint16_t, int> news_seen_;
};

// Reads the "key value" and "fail text" lines of a child into the result.
void take_findings(const std::string &text, const char *role, impaired_result &res) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            continue;
        std::string key = line.substr(0, sp), value = line.substr(sp + 1);
        if (key == "fail") {
            if (res.failures.size() < kMaxFailuresKept)
                res.failures.push_back(value);
            continue;
        }
        long long n = std::atoll(value.c_str());
        // Values are added, not set, because both children can report the same key. wrong_calls is
        // a set, so a call that went wrong on both sides is in it once.
        if (key == "failed")
            res.calls_failed += static_cast<int>(n);
        else if (key == "wrong")
            res.wrong_deliveries += static_cast<int>(n);
        else if (key == "done")
            res.calls_done += static_cast<int>(n);
        else if (key == "calls")
            res.callee_calls += static_cast<int>(n);
        else if (key == "hangups")
            res.hangups_received += static_cast<int>(n);
        else if (key == "hangups_missed")
            res.hangups_missed += static_cast<int>(n);
        else if (key == "wrong_call")
            res.wrong_calls.insert(static_cast<int>(n));
        else if (key == "exchange_ms")
            res.exchange_ms.push_back(n);
    }
    (void)role;
}

// The defaults stand for a child that was not started: a pid of -1 is not waited for and a
// descriptor of -1 is not closed.
struct child {
    pid_t pid = -1;
    int result_fd = -1;
    std::string text;
    bool eof = false;
};

// Reads what is there; marks end of file.
void read_some(child &c) {
    char buf[4096];
    ssize_t n = read(c.result_fd, buf, sizeof buf);
    if (n > 0)
        c.text.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        c.eof = true;
}

// Runs `body` in a new process with the write end of a pipe and gives the parent the read end.
pid_t fork_child(int *result_fd, const std::function<void(int)> &body) {
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        body(fds[1]);
        close(fds[1]);
        // _exit skips the exit handlers and destructors inherited from the parent, but also the
        // flushing of stdio, so that is done by hand.
        std::fflush(nullptr);
        _exit(0);
    }
    // While the parent held this end too, it would never see the end of file that marks the child
    // as done.
    close(fds[1]);
    *result_fd = fds[0];
    if (pid < 0)
        close(fds[0]);
    return pid;
}

} // namespace

// Expects q from 0 to 1. With four values, 0.5 picks index 2, the third smallest; 1 would give
// index 4, and the min brings it down to 3, the largest. The copy is needed because nth_element
// reorders its input.
long long impaired_result::exchange_ms_at(double q) const {
    if (exchange_ms.empty())
        return 0;
    std::vector<long long> v = exchange_ms;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

std::string impaired_result::summary() const {
    std::ostringstream o;
    o << "calls done " << calls_done << ", failed " << calls_failed << ", callee saw "
      << callee_calls << ", hangups received " << hangups_received << ", missed " << hangups_missed
      << ", wrong deliveries " << wrong_deliveries << " (in " << wrong_calls.size()
      << " calls); relay: " << datagrams << " datagrams, " << dropped << " dropped";
    if (news_dropped)
        o << " (" << news_dropped << " of them NEWs held off)";
    o << ", " << duplicated << " duplicated, " << reordered << " held back; " << wall_ms << " ms"
      << (timed_out ? " (deadline passed)" : "");
    if (!exchange_ms.empty())
        o << "; ANSWER to \"ok\": p50 " << exchange_ms_at(0.5) << " ms, max " << exchange_ms_at(1)
          << " ms";
    for (const std::string &f : failures)
        o << "\n  " << f;
    return o.str();
}

impaired_result run_impaired_calls(const impaired_run &run) {
    impaired_result res;
    const long long start = now_ms();
    uint16_t caller_side_port = 0, callee_side_port = 0;
    int caller_side = run.ipv6 ? bound_udp6(&caller_side_port) : bound_udp(&caller_side_port);
    int callee_side = run.ipv6 ? bound_udp6(&callee_side_port) : bound_udp(&callee_side_port);
    int port_pipe[2], stop_pipe[2], caller_stop[2];
    if (caller_side < 0 || callee_side < 0 || pipe(port_pipe) < 0 || pipe(stop_pipe) < 0 ||
        pipe(caller_stop) < 0) {
        res.failures.push_back("relay: no sockets or pipes");
        res.calls_failed = run.calls;
        return res;
    }
    std::fflush(nullptr); // nothing buffered may be written twice by the children

    child callee, caller;
    callee.pid = fork_child(&callee.result_fd, [&](int fd) {
        close(port_pipe[0]);
        // An inherited copy of the write end would keep the stop pipe open, and the callee would
        // then never see its end of file.
        close(stop_pipe[1]);
        close(caller_stop[0]);
        close(caller_stop[1]);
        close(caller_side);
        close(callee_side);
        run_callee(run, port_pipe[1], stop_pipe[0], fd);
    });
    // With this copy closed, a callee that dies before reporting its port gives end of file here,
    // and the wait ends early.
    close(port_pipe[1]);
    close(stop_pipe[0]);
    bool caller_stop_sent = false;
    // The callee's port, with a deadline.
    std::string port_text;
    const long long port_deadline = now_ms() + 5000;
    while (port_text.find('\n') == std::string::npos && now_ms() < port_deadline) {
        pollfd p{port_pipe[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[32];
            ssize_t n = read(port_pipe[0], buf, sizeof buf);
            if (n <= 0)
                break;
            port_text.append(buf, static_cast<size_t>(n));
        }
    }
    close(port_pipe[0]);
    // Empty text gives 0, the same as a reported failure, and no caller is started.
    const int callee_port = std::atoi(port_text.c_str());
    if (callee_port > 0)
        caller.pid = fork_child(&caller.result_fd, [&](int fd) {
            // The caller's copy of this end must go too, or the callee would not learn of the
            // caller's end until that process had exited.
            close(stop_pipe[1]);
            close(caller_stop[1]);
            close(callee.result_fd);
            close(caller_side);
            close(callee_side);
            run_caller(run, caller_side_port, caller_stop[0], fd);
        });
    else
        caller.eof = true;
    // Only now: the caller needs this end, and a number closed before its
    // fork could name another file in it (its linger then ended at once, and
    // the last calls' HANGUPs with it).
    close(caller_stop[0]);

    sockaddr_storage callee_addr{};
    if (run.ipv6) {
        const sockaddr_in6 a = loopback6(static_cast<uint16_t>(callee_port));
        std::memcpy(&callee_addr, &a, sizeof a);
    } else {
        const sockaddr_in a = loopback(static_cast<uint16_t>(callee_port));
        std::memcpy(&callee_addr, &a, sizeof a);
    }
    sockaddr_storage caller_addr{};
    // The caller's address is learned from its datagrams. Until the first one there is nowhere to
    // send what the callee says, so that is dropped uncounted.
    bool caller_known = false;
    bool stop_sent = false;
    relay r(run.net, res);
    // Lies well behind the children's own deadlines, so that they normally end by themselves and
    // still deliver their findings.
    const long long deadline = start + run.run_deadline_ms + run.hangup_wait_ms + 10000;
    while (!(callee.eof && caller.eof)) {
        if (now_ms() > deadline) {
            res.timed_out = true;
            break;
        }
        if (callee.eof && !caller_stop_sent) {
            close(caller_stop[1]); // the callee is done: the caller need linger no more
            caller_stop_sent = true;
        }
        if (caller.eof && !stop_sent) {
            close(stop_pipe[1]); // end of file tells the callee the caller is gone
            stop_sent = true;
        }
        int wait = r.release_due();
        // The limit of 50 ms makes sure that the deadline is looked at even when nothing arrives.
        if (wait < 0 || wait > 50)
            wait = 50;
        pollfd p[4] = {{caller_side, POLLIN, 0},
                       {callee_side, POLLIN, 0},
                       {caller.eof ? -1 : caller.result_fd, POLLIN, 0},
                       {callee.eof ? -1 : callee.result_fd, POLLIN, 0}};
        if (poll(p, 4, wait) <= 0)
            continue;
        uint8_t buf[2048];
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN))
                continue;
            // Takes all waiting datagrams and leaves when recvfrom fails, so the sockets must be
            // non-blocking.
            for (;;) {
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(p[i].fd, buf, sizeof buf, 0,
                                     reinterpret_cast<sockaddr *>(&from), &len);
                if (n < 0)
                    break;
                if (i == 0) {
                    caller_addr = from;
                    caller_known = true;
                    r.forward(callee_side, callee_addr, buf, static_cast<size_t>(n), true);
                } else if (caller_known) {
                    r.forward(caller_side, caller_addr, buf, static_cast<size_t>(n), false);
                }
            }
        }
        // Any event counts, not just POLLIN, because a closed pipe may report a hangup alone.
        if (p[2].revents)
            read_some(caller);
        if (p[3].revents)
            read_some(callee);
    }
    // After a timeout these may still be open; the flags keep a descriptor from being closed
    // twice.
    if (!stop_sent)
        close(stop_pipe[1]);
    if (!caller_stop_sent)
        close(caller_stop[1]);
    for (child *c : {&caller, &callee}) {
        if (c->pid > 0) {
            // Without the kill, waitpid could block on a child that is stuck. Such a child gets no
            // failure line of its own, as timed_out already tells of it.
            if (res.timed_out)
                kill(c->pid, SIGKILL);
            int status = 0;
            waitpid(c->pid, &status, 0);
            if (!res.timed_out && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
                res.failures.push_back(
                    std::string(c == &caller ? "caller" : "callee") + " process ended with " +
                    (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                         : "status " + std::to_string(WEXITSTATUS(status))));
        }
        if (c->result_fd >= 0)
            close(c->result_fd);
    }
    // The children write their findings at their end, so one that was killed before that adds
    // nothing here.
    take_findings(caller.text, "caller", res);
    take_findings(callee.text, "callee", res);
    if (callee_port <= 0)
        res.failures.push_back("callee: no port");
    close(caller_side);
    close(callee_side);
    res.wall_ms = now_ms() - start;
    return res;
}

} // namespace iaxtest
