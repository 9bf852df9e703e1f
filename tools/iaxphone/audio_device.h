// A sound card (or any device the host's audio system offers) through
// PortAudio: 8 kHz mono 16-bit capture and playback, read and written
// without blocking, so the call's loop keeps its own pace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace iaxphone {

// Whether this build has PortAudio.
bool have_audio_devices();

// The devices, one a line: index, name, host API, inputs and outputs.
std::string audio_device_list(std::string &err);

class AudioDevice {
  public:
    AudioDevice() = default;
    AudioDevice(const AudioDevice &) = delete;
    AudioDevice &operator=(const AudioDevice &) = delete;
    ~AudioDevice() { close(); }

    // Opens `name` ("default", an index from the list, or a name or part of
    // one, in any case) for capture and playback at 8 kHz mono.
    bool open(const std::string &name, std::string &err);
    bool is_open() const { return input_ || output_; }
    // Takes exactly `samples` captured samples into `frame` when that many
    // are waiting; false (frame untouched) when not yet.
    bool read_frame(std::vector<int16_t> &frame, size_t samples);
    // Plays what it can of `samples` now; what does not fit is dropped, so a
    // burst never holds the call up.
    void write(std::span<const int16_t> samples);
    void close();

  private:
    void *input_ = nullptr;  // PaStream
    void *output_ = nullptr; // PaStream
    bool initialised_ = false;
};

} // namespace iaxphone
