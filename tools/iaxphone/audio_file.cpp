/*
 * Converts between audio files and 16-bit samples in memory. Reading decodes the file to float,
 * averages its channels, resamples to kSampleRate and rounds to 16 bits as the last step. Writing
 * produces 16-bit PCM WAV, either piece by piece through AudioWriter or in one go through
 * write_wav. Both directions open files through one helper, which supplies the error text.
 */
#include "audio_file.h"

#include "codec.h"

#include <fcntl.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace iaxphone {
namespace {

// Averages interleaved channels into one.
std::vector<float> mix_to_mono(const std::vector<float> &interleaved, int channels) {
    // Stereo 0.5 and 0.25 become 0.375. The channel count must be at least 1, which read_audio
    // checks before it calls this.
    if (channels == 1)
        return interleaved;
    std::vector<float> mono(interleaved.size() / channels);
    for (size_t i = 0; i < mono.size(); ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += interleaved[i * channels + c];
        mono[i] = sum / static_cast<float>(channels);
    }
    return mono;
}

// Replaces mono with its resampled form. On failure the input is left as it was.
bool resample(std::vector<float> &mono, int rate, std::string &err) {
    if (rate == kSampleRate || mono.empty())
        return true;
    double ratio = static_cast<double>(kSampleRate) / rate;
    // The spare 16 samples cover rounding in the converter: 1001 samples at 16000 Hz with a target
    // of 8000 get room for 500 + 16.
    std::vector<float> out(static_cast<size_t>(mono.size() * ratio) + 16);
    SRC_DATA job{};
    job.data_in = mono.data();
    job.input_frames = static_cast<long>(mono.size());
    job.data_out = out.data();
    job.output_frames = static_cast<long>(out.size());
    job.src_ratio = ratio;
    int rc = src_simple(&job, SRC_SINC_MEDIUM_QUALITY, 1);
    if (rc != 0) {
        err = std::string("cannot resample: ") + src_strerror(rc);
        return false;
    }
    // The converter says how many samples it really made; the unused tail is cut off.
    out.resize(static_cast<size_t>(job.output_frames_gen));
    mono.swap(out);
    return true;
}

// The file is opened here rather than by libsndfile, so that a failure says
// what the system said about the file ("No such file or directory"), not
// libsndfile's "System error" that names no file.
SNDFILE *open_audio(const std::string &path, int mode, SF_INFO &info, std::string &err) {
    const bool writing = mode == SFM_WRITE;
    const char *verb = writing ? "cannot write audio file " : "cannot read audio file ";
    // Writing empties an existing file at this point, before libsndfile has accepted the format.
    int fd = writing ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                     : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = verb + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    // Opening a directory for reading succeeds, so it has to be recognised here; opening one for
    // writing already fails above.
    if (!writing && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        err = verb + path + ": it is a directory";
        return nullptr;
    }
    // libsndfile owns the descriptor from here on: sf_close closes it, and
    // so does a failed open.
    SNDFILE *f = sf_open_fd(fd, mode, &info, SF_TRUE);
    if (!f) {
        // With no handle to ask, the null argument fetches the reason for the last failed open.
        err = verb + path + ": " +
              (writing ? std::string(sf_strerror(nullptr))
                       : "not an audio file libsndfile can read (" +
                             std::string(sf_strerror(nullptr)) + ")");
    }
    return f;
}

SNDFILE *open_wav_for_writing(const std::string &path, int rate, int channels, std::string &err) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    return open_audio(path, SFM_WRITE, info, err);
}

} // namespace

bool read_audio(const std::string &path, std::vector<int16_t> &samples, std::string &err) {
    SF_INFO info{};
    SNDFILE *f = open_audio(path, SFM_READ, info, err);
    if (!f)
        return false;
    // Channels and rate are used as divisors later, and the frame count sizes a buffer, so they
    // are checked first.
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
        sf_close(f);
        err = "cannot read audio file " + path + ": no audio in it";
        return false;
    }
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * info.channels);
    sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    // The file may hold fewer frames than its header claims; without the cut, the rest would be
    // read as silence.
    interleaved.resize(static_cast<size_t>(got < 0 ? 0 : got) * info.channels);
    std::vector<float> mono = mix_to_mono(interleaved, info.channels);
    if (!resample(mono, info.samplerate, err)) {
        err = "cannot read audio file " + path + ": " + err;
        return false;
    }
    samples.resize(mono.size());
    // Clips values beyond full scale, which averaging does not create but resampling can.
    src_float_to_short_array(mono.data(), samples.data(), static_cast<int>(mono.size()));
    return true;
}

bool AudioWriter::open(const std::string &path, std::string &err) {
    close();
    file_ = open_wav_for_writing(path, kSampleRate, 1, err);
    // The count restarts here and not in close, so samples_written still gives the length of a
    // recording after it is closed.
    written_ = 0;
    return file_ != nullptr;
}

void AudioWriter::write(std::span<const int16_t> samples) {
    if (!file_ || samples.empty())
        return;
    // Adds what libsndfile says it wrote, so a short write is not counted in full.
    written_ += sf_write_short(file_, samples.data(), static_cast<sf_count_t>(samples.size()));
}

// Writes whole blocks from one shared array of zeros, then the remainder. A count of zero or less
// writes nothing.
void AudioWriter::write_silence(int count) {
    static constexpr int16_t zeros[kFrameSamples] = {};
    while (count > 0) {
        int n = count < kFrameSamples ? count : kFrameSamples;
        write(std::span<const int16_t>(zeros, static_cast<size_t>(n)));
        count -= n;
    }
}

// Does nothing when no file is open, so open and the destructor call it freely.
void AudioWriter::close() {
    if (file_)
        sf_close(file_);
    file_ = nullptr;
}

bool write_wav(const std::string &path, std::span<const int16_t> samples, int rate, int channels,
               std::string &err) {
    SNDFILE *f = open_wav_for_writing(path, rate, channels, err);
    if (!f)
        return false;
    // Counts single samples, not frames, so the comparison with samples.size() holds for any
    // channel count. The size should be a multiple of channels.
    sf_count_t n = sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    // Closed before the result is judged, so a short write does not leak the handle.
    sf_close(f);
    if (n != static_cast<sf_count_t>(samples.size())) {
        err = "cannot write audio file " + path + ": short write";
        return false;
    }
    return true;
}

} // namespace iaxphone
