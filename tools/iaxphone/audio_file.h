// Audio files through libsndfile: any format it reads comes in as 8 kHz mono
// 16-bit samples (resampled with libsamplerate when needed); recordings go out
// as 8 kHz mono 16-bit WAV.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace iaxphone {

// Reads the whole file. On failure returns false with a readable reason in err.
bool read_audio(const std::string &path, std::vector<int16_t> &samples, std::string &err);

class AudioWriter {
  public:
    AudioWriter() = default;
    AudioWriter(const AudioWriter &) = delete;
    AudioWriter &operator=(const AudioWriter &) = delete;
    ~AudioWriter() { close(); }

    bool open(const std::string &path, std::string &err);
    bool is_open() const { return file_ != nullptr; }
    void write(std::span<const int16_t> samples);
    void write_silence(int count);
    void close();
    int64_t samples_written() const { return written_; }

  private:
    SNDFILE *file_ = nullptr;
    int64_t written_ = 0;
};

// Writes a whole buffer as a WAV file at the given rate and channel count
// (samples interleaved); used for generated signals.
bool write_wav(const std::string &path, std::span<const int16_t> samples, int rate, int channels,
               std::string &err);

} // namespace iaxphone
