// The parts every iaxphone command shares: starting the library on
// iaxphone's socket, pumping its events, signals, and one call's media.
#pragma once

#include "audio_device.h"
#include "audio_file.h"
#include "codec.h"
#include "options.h"
#include "report.h"
#include "udp_transport.h"

#include <iaxkit/iaxkit.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace iaxphone {

// Exit statuses: 0 success, 1 failure, 2 usage error, 128 + signal number
// when SIGINT or SIGTERM ended the run.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Milliseconds on a monotonic clock.
int64_t now_ms();

// SIGINT and SIGTERM only set a flag; the loops notice it, hang up and exit.
void install_signal_handlers();
int pending_signal();

const char *event_name(int kind);

// Routes the library's debug log and frame trace (and element notices) to
// standard error when debug is set; otherwise the wire code's warnings go
// there at most a few a second, or not at all with --quiet. Then starts the
// library on the transport.
bool start_library(UdpTransport &net, const Options &opts, std::string &err);

// The library's iax_errstr without its line end.
std::string trimmed_errstr();

// --trunk: the voice of every call with the session's peer goes as trunk
// frames from now on (with per-entry timestamps). False with err set when
// the library refuses.
bool trunk_toward(iax_session *session, std::string &err);
// The library's trunk figures, for the reports of a run with --trunk.
Json trunk_figures_json();

// Sends what waits to be sent, waits up to wait_ms for a datagram or the
// library's next timer, then hands every event the library has now, up to
// `budget`, to on_event (IAX_EV_NULL excluded), each after what the library
// sent in answer to it. The event is freed after on_event returns.
void pump_events(UdpTransport &net, int wait_ms, const std::function<void(iax_event *)> &on_event,
                 int budget = 256);

// Events taken per wait where many calls run: enough for a thousand calls'
// voice between two turns of the send clock, so the loop's walk over the
// calls is not repeated for every few datagrams.
inline constexpr int kManyCallsEventBudget = 4096;

// The media of one call: what it plays, records and counts. Voice goes out
// on a steady 20 ms clock from the answer on: the file, the echo or silence.
struct CallMedia {
    iax_session *session = nullptr; // null once the session is gone
    const Codec *codec = nullptr;   // negotiated
    const std::vector<int16_t> *play = nullptr;
    // `play` encoded once for all the calls that play it (load, answer):
    // a frame of a codec without state is taken from it, not encoded again.
    EncodedPlay *encoded_play = nullptr;
    size_t play_pos = 0;
    bool loop_play = false; // start the file again at its end (load)
    bool echo = false;
    bool keep_timeline = false; // sample the figures for --plot
    bool probe = true;          // PING and LAGRQ every 2 s, for the round trip and lag
    AudioWriter *recorder = nullptr;
    // Live audio: what is sent is captured from it, what arrives is played
    // on it, and the 20 ms clock follows its capture.
    AudioDevice *device = nullptr;
    int64_t device_next_ts = -1; // the sender's timestamp the device plays next
    std::string dtmf_to_send;
    int64_t run_start_ms = 0; // the run's start, for timeline times
    int64_t answered_ms = -1;
    int64_t next_frame_ms = 0;
    int64_t next_dtmf_ms = 0;
    int64_t next_probe_ms = 0;  // the next PING and LAGRQ
    int64_t next_sample_ms = 0; // the next look at the netstats
    int library_rtt = -1;       // the library's estimate before the last PONG
    int64_t rec_first_ts = -1;  // timestamp of this call's first recorded frame
    int64_t rec_base = 0;       // where in the recording that frame went
    // The codecs' state, made for the format in use and remade when it
    // changes.
    std::unique_ptr<Encoder> encoder;
    const Codec *encoder_codec = nullptr;
    std::unique_ptr<Decoder> decoder;
    const Codec *decoder_codec = nullptr;
    // Scratch buffers of the per-frame paths, kept so a frame costs no
    // allocation once they have grown.
    std::vector<uint8_t> wire;
    std::vector<int16_t> pcm, frame;
    // Received audio waiting to go back out in echo mode, bounded so the
    // echo never drifts behind the far end.
    std::vector<int16_t> echo_queue;

    // Keys: silence goes out in place of the audio while muted; on hold the
    // peer is quelched too.
    bool muted = false;
    bool on_hold = false;

    bool answered() const { return answered_ms >= 0; }
    // Acts on one key pressed during the call (see kCallKeysHelp); true
    // when the key asks to hang up.
    bool on_key(int key, const CallReport &report);
    bool play_done() const { return play && !loop_play && play_pos >= play->size(); }
    void start(int64_t now);
    // Sends the voice frames, digits, PINGs and LAGRQs that are due and
    // samples the netstats now and then.
    void tick(int64_t now, CallReport &report);
    // The earliest moment tick() has something to do: the next frame, digit,
    // probe or look at the netstats; INT64_MAX while the call has no media
    // (an event must change it first).
    int64_t next_due_ms() const;
    void on_voice(const iax_event *ev, CallReport &report);
    // Takes the call's voice, DTMF, LAGRP and PONG events; false for any
    // other event.
    bool on_media_event(const iax_event *ev, CallReport &report);
    void record(const iax_event *ev, const Codec *c);
    // Plays the decoded frame (pcm) of timestamp ts on the device.
    void play_on_device(uint32_t ts);
    // Sends HANGUP when the session still exists.
    void hangup(const char *cause);
    void sample_netstats(CallReport &report) const;

  private:
    // Fills frame with the next codec->frame_samples samples to send.
    void next_voice_frame();
    // The next frame's bytes from encoded_play, moving past it; empty when
    // the frame must be made and encoded (echo, silence, a codec with state).
    std::span<const uint8_t> next_encoded_frame();
    void on_pong(CallReport &report);
};

// Adds an event to the report's list (voice is only counted); with -v it is
// also shown on standard error as it comes.
void note_event(CallReport &report, const iax_event *ev, int64_t start_ms);

// Writes the report (text or JSON) to standard output and the error, if any,
// as one line on standard error; returns the exit status. A failure before
// any datagram went either way, or -q without --json, writes no report.
int finish(CallReport &report, const Options &opts, int status, const std::string &result,
           const std::string &error);

struct Outcome {
    int status = 0;
    std::string result; // "completed", "failed", "interrupted", ...
    std::string error;  // one line for standard error; empty on success
};

// What a call or answer run opens before any call: the audio to play, the
// recording and the socket, each failing with one clear message.
struct MediaRun {
    std::vector<int16_t> play;
    AudioWriter recorder;
    AudioDevice device;
    UdpTransport net;
    bool has_play = false;

    // Opens --play, --record, the socket (--port, else default_port) and
    // --pcap, starts the library and installs the signal handlers.
    bool prepare(const Options &opts, int default_port, std::string &err);
    const std::vector<int16_t> *play_source() const { return has_play ? &play : nullptr; }
    AudioWriter *recording() { return recorder.is_open() ? &recorder : nullptr; }
    AudioDevice *live_audio() { return device.is_open() ? &device : nullptr; }
    int finish(CallReport &report, const Options &opts, const Outcome &o);
};

// One call this process places, driven by its events and by check().
struct OutgoingCall {
    OutgoingCall(const Options &o, CallReport &r) : opts(o), report(r) {}

    const Options &opts;
    CallReport &report;
    CallMedia media;
    int64_t answer_timeout_ms = 30000;
    int64_t hold_ms = 0; // hang up this long after the answer (0: never)
    std::string secret;  // of the dial string, for a challenge
    std::string host;    // of the dial string, for messages
    int64_t start_ms = 0;
    bool ringing = false;
    bool done = false;
    // Print a line as the call goes through its stages (calling, ringing,
    // answered, ended); the load's many calls do not.
    bool announce = false;
    Outcome outcome;

    // Sends NEW; false, with the outcome set, when the call cannot start.
    bool place(const std::string &dial, int64_t now);
    void on_event(iax_event *ev);
    // Ends the call when it went unanswered too long, or when its file
    // has played or its time is over.
    void check(int64_t now);
    // The earliest moment check() may end the call: 0 when it may now,
    // INT64_MAX when only an event can.
    int64_t next_check_ms() const;
    void end(Outcome o);
    // Tells a stage of the call when `announce` is set.
    void stage(const std::string &text) const;

  private:
    void on_auth_request(const iax_event *ev);
};

// Draws the calls' timelines into opts.plot when --plot was given; false,
// with err set, when the file cannot be written.
bool plot_if_asked(const Options &opts, const std::string &title,
                   const std::vector<const EndpointReport *> &calls, std::string &err);

// Takes a secret from IAXPHONE_SECRET when a dial string names a user but
// no secret, so that it need not appear on the command line.
std::string with_env_secret(const std::string &dial);

// Places one call to `dial` on a started library and runs it to its end.
Outcome place_call(UdpTransport &net, const Options &opts, const std::string &dial,
                   const std::vector<int16_t> *play, AudioWriter *recorder, CallReport &report,
                   AudioDevice *device = nullptr);

// Called with each call's report as the call ends.
using CallEnded = std::function<void(CallReport &)>;

struct AnswerTotals {
    int calls = 0; // ended, however they ended
    int answered = 0;
    int rejected = 0;
    double talk_s = 0;
};

// Answers calls, up to opts.max_concurrent at once, until opts.max_calls
// have ended (0: until a signal), or until first_call_timeout_ms passes
// without a call (0: no limit). Only one call at a time records.
// Only one call at a time has the sound device, too.
Outcome answer_calls(UdpTransport &net, const Options &opts, const std::vector<int16_t> *play,
                     AudioWriter *recorder, int64_t first_call_timeout_ms, const CallEnded &on_end,
                     AnswerTotals &totals, AudioDevice *device = nullptr);

// The outcome of a run that SIGINT or SIGTERM ended; the second form also
// hangs up the call.
Outcome interrupted();
Outcome interrupted(CallMedia &media);

int run_call(const Options &opts);
int run_answer(const Options &opts);
int run_register(const Options &opts);
int run_demo(const Options &opts);
int run_load(const Options &opts);

} // namespace iaxphone
