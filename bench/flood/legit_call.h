// A legitimate caller for the flood benchmark: `iaxphone call` placed at the
// answerer while the benchmark goes on watching it, to tell whether a real
// call still goes through at once after a storm.
#pragma once
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace flood_bench {

// What the call came to.
struct legit_call_result {
    bool answered = false;
    double answer_ms = -1; // from the call's start to the answerer's ANSWER
    std::string error;     // why it was not answered
};

class legit_call {
  public:
    // The longest a call may wait for its answer: a rejected, refused or
    // silently dropped call ends well within it.
    static constexpr int kTimeoutS = 5;

    // Starts `iaxphone call` to 127.0.0.1:port; it talks for one second.
    legit_call(const std::string &iaxphone, uint16_t port) {
        int out[2];
        if (pipe(out) < 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(out[1], 1);
            dup2(devnull, 2);
            close(out[0]);
            const std::string dial = "127.0.0.1:" + std::to_string(port) + "/100";
            const std::string timeout = std::to_string(kTimeoutS);
            execl(iaxphone.c_str(), iaxphone.c_str(), "call", dial.c_str(), "--seconds", "1",
                  "--null-audio", "--json", "--quiet", "--timeout", timeout.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        if (pid_ < 0) {
            close(out[0]);
            return;
        }
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~legit_call() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    legit_call(const legit_call &) = delete;
    legit_call &operator=(const legit_call &) = delete;

    // True once the call has ended (its report read); never blocks.
    bool done() {
        if (pid_ <= 0)
            return true;
        read_output();
        if (!reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            reaped_ = true;
            read_output();
        }
        return reaped_;
    }

    // The call's outcome, from its JSON report; meaningful once done().
    legit_call_result result() const {
        legit_call_result r;
        if (pid_ <= 0) {
            r.error = "cannot start iaxphone call";
            return r;
        }
        const size_t answer = report_.find("\"event\":\"ANSWER\"");
        const size_t at = answer == std::string::npos ? answer : report_.rfind("\"at_s\":", answer);
        if (at != std::string::npos) {
            r.answered = true;
            r.answer_ms = 1000.0 * std::strtod(report_.c_str() + at + 7, nullptr);
            return r;
        }
        r.error = text_field("error");
        if (r.error.empty())
            r.error = report_.empty() ? "no report" : "not answered";
        return r;
    }

  private:
    void read_output() {
        char buf[4096];
        for (ssize_t n; out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0;)
            report_.append(buf, static_cast<size_t>(n));
    }

    // A string field of the report (no escapes expected in it).
    std::string text_field(const char *name) const {
        const std::string key = std::string("\"") + name + "\":\"";
        const size_t at = report_.find(key);
        if (at == std::string::npos)
            return {};
        const size_t from = at + key.size();
        return report_.substr(from, report_.find('"', from) - from);
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string report_;
};

} // namespace flood_bench
