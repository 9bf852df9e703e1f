// The parts of iaxphone's man page that are not in its --help: what a
// person needs around the options. The options and commands themselves come
// from the same tables as --help (options.cpp), so the two cannot drift.
#pragma once

namespace iaxphone::manual {

inline constexpr const char *kDescription =
    "iaxphone places, answers and measures IAX2 calls (RFC 5456) over UDP, on real sockets, "
    "with the iaxkit library. It plays and records audio files, sends DTMF, answers as a small "
    "local server with users, MD5 authentication and registrations, registers with a server, "
    "runs a whole call on this machine as a self-test (demo), and places many calls at once to "
    "test a service (load). Every command prints a report of what each endpoint sent and "
    "received, the round trip, loss and jitter: as text, or as JSON with --json.";

// A term and what it says: an example and its command line, an exit status
// and its meaning, a variable or a file and what it is for.
struct Entry {
    const char *term;
    const char *text;
};

// Each example: what it does, then the command lines.
inline constexpr Entry kExamples[] = {
    {"Try everything on this machine: a local server in one terminal, that knows alice and takes "
     "registrations,",
     "iaxphone answer --registrar --user alice:s3cret"},
    {"then, in another, register as alice and call extension 100 (a wrong secret is refused "
     "with REGREJ or REJECT):",
     "iaxphone register 127.0.0.1 --user alice --secret s3cret\n"
     "iaxphone call alice:s3cret@127.0.0.1/100"},
    {"A complete call on loopback with a generated signal, its audio checked:", "iaxphone demo"},
    {"Call an extension on a server, play a file, record the far end, send digits, hang up "
     "after 30 s:",
     "iaxphone call alice:secret@pbx.example.org/200 --play hello.wav --record far.wav \\\n"
     "    --dtmf 123# --seconds 30 --codec PCMA"},
    {"Keep the secret off the command line:",
     "IAXPHONE_SECRET=secret iaxphone call alice@pbx.example.org/200"},
    {"Answer calls on port 4569, echo them, stop after 3:", "iaxphone answer --echo --max-calls 3"},
    {"Answer up to 50 calls at once while registered with a server, one JSON object a line:",
     "iaxphone answer --max-concurrent 50 --register alice:secret@pbx.example.org --json "
     ">> calls.jsonl"},
    {"Load test: 3000 calls, 100 new a second, at most 1000 at once, 10 s each, with a plot:",
     "iaxphone load pbx.example.org/200 --calls 3000 --rate 100 --concurrent 1000 \\\n"
     "    --duration 10 --json --plot load.png"},
    {"Capture a call and read it with tshark:",
     "iaxphone call 127.0.0.1:4570/100 --pcap call.pcap --seconds 5\n"
     "tshark -r call.pcap -d udp.port==4570,iax2"},
};

inline constexpr const char *kKeys =
    "When standard input is a terminal, keys act on the call (on answer, on the call answered "
    "last): 0-9, *, # and A-D send the digit as DTMF; m mutes (silence goes out); p holds (the "
    "far end is asked to stop sending, with QUELCH, and silence goes out) and resumes; s prints "
    "the call's figures; h (or q) hangs up; ? lists the keys. During load, + and - raise and "
    "lower the rate by a tenth, and q stops placing calls and lets the active ones finish. Keys "
    "are never read from a pipe or a file.";

inline constexpr Entry kExitStatus[] = {
    {"0", "Success: the call completed, the registration was acknowledged (REGACK), the demo's "
          "audio arrived, no load call failed."},
    {"1", "Failure, with one line on standard error saying why: rejected, busy, no answer, "
          "REGREJ, a time-out, a file that cannot be read or written, lost audio."},
    {"2", "Usage error: one line saying what is wrong with the command line."},
    {"128+N", "Ended by signal N (130 for SIGINT, 143 for SIGTERM), after hanging up."},
};

inline constexpr Entry kEnvironment[] = {
    {"IAXPHONE_SECRET",
     "The secret for a dial string or --register that names a user but no secret, and for "
     "register without --secret; it then never appears on the command line or in a process "
     "list."},
};

inline constexpr Entry kFiles[] = {
    {"demo-received.wav",
     "What the demo's answering side recorded, in the current directory (or --record)."},
    {"--users-file FILE",
     "Users of answer, one NAME:SECRET a line; empty lines and lines starting with # are "
     "skipped. Keep it readable by its owner only: the secrets are in clear."},
    {"--play, --record, --audio FILE",
     "Audio files: anything libsndfile reads (WAV, FLAC, ...), converted to 8 kHz mono; "
     "recordings are 8 kHz mono 16-bit WAV."},
    {"--device NAME",
     "A sound device through PortAudio, as the host's audio system (ALSA, JACK, OSS) names "
     "it: iaxphone --list-devices lists them."},
    {"--pcap FILE", "Every datagram sent and received, with synthesised IPv4/UDP headers."},
    {"--plot FILE", "A picture of the calls (PNG or SVG, by the extension)."},
};

} // namespace iaxphone::manual
