#include "audio_device.h"

#include "codec.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#ifdef IAXPHONE_HAVE_PORTAUDIO
#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>
#endif

namespace iaxphone {

#ifdef IAXPHONE_HAVE_PORTAUDIO
namespace {

// PortAudio probes every host API it was built with as it starts, and some
// (JACK without a server) say so on standard error: that is no news to a
// user who asked for the default device, so the probe is kept quiet.
PaError quiet_initialize() {
    // Text still buffered must go out first, or it would be written to /dev/null.
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirects only when a saved copy exists, since there would be no way back otherwise. The
    // descriptor belongs to the whole process, so anything other threads write to standard error
    // during the probe is lost too.
    if (saved >= 0 && null >= 0)
        dup2(null, STDERR_FILENO);
    PaError e = Pa_Initialize();
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    if (null >= 0)
        close(null);
    return e;
}

// An empty needle is found at the start of any non-empty hay. The casts matter because tolower is
// undefined for negative char values, which UTF-8 names can contain.
bool contains_nocase(std::string_view hay, std::string_view needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
    return it != hay.end();
}

// The device `name` names for input (or output): the default, an index, or
// the first whose name holds it; paNoDevice for none.
PaDeviceIndex find_device(const std::string &name, bool input) {
    if (name == "default")
        return input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    const int count = Pa_GetDeviceCount();
    // A name made of digits alone is taken as an index and not searched for in device names.
    // Whether the device has channels for this direction is not checked here; opening the stream
    // reports that.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        int i = std::atoi(name.c_str());
        // PortAudio reports a failed count as a negative number, so this then yields paNoDevice,
        // and the loop below does not run.
        return i < count ? i : paNoDevice;
    }
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo *d = Pa_GetDeviceInfo(i);
        // Devices without a channel in the wanted direction are passed over, so one name can
        // resolve to different devices for capture and playback.
        if (d && (input ? d->maxInputChannels : d->maxOutputChannels) > 0 &&
            contains_nocase(d->name, name))
            return i;
    }
    return paNoDevice;
}

// Returns a stream that is already running, or null with err set. The caller owns it and must
// close it before PortAudio is terminated.
PaStream *open_stream(PaDeviceIndex device, bool input, std::string &err) {
    const PaDeviceInfo *info = Pa_GetDeviceInfo(device);
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = 1;
    p.sampleFormat = paInt16;
    p.suggestedLatency =
        info ? (input ? info->defaultLowInputLatency : info->defaultLowOutputLatency) : 0.05;
    PaStream *s = nullptr;
    // One direction is left null, which makes the stream capture-only or playback-only. The null
    // callback selects the read and write calls used below.
    PaError e = Pa_OpenStream(&s, input ? &p : nullptr, input ? nullptr : &p, kSampleRate,
                              kFrameSamples, paClipOff, nullptr, nullptr);
    if (e == paNoError)
        e = Pa_StartStream(s);
    if (e != paNoError) {
        err = std::string("cannot open the audio device ") + (info ? info->name : "?") + " for " +
              (input ? "capture" : "playback") + ": " + Pa_GetErrorText(e);
        // Set when the stream opened but would not start; it must still be closed.
        if (s)
            Pa_CloseStream(s);
        return nullptr;
    }
    return s;
}

} // namespace

bool have_audio_devices() {
    return true;
}

// An empty result means failure, since a successful list has at least its heading. PortAudio is
// started and terminated within the call.
std::string audio_device_list(std::string &err) {
    if (PaError e = quiet_initialize(); e != paNoError) {
        err = std::string("cannot start PortAudio: ") + Pa_GetErrorText(e);
        return {};
    }
    std::string out = "INDEX  IN OUT  HOST API  NAME\n";
    const PaDeviceIndex in = Pa_GetDefaultInputDevice(), outd = Pa_GetDefaultOutputDevice();
    for (int i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo *d = Pa_GetDeviceInfo(i);
        if (!d)
            continue;
        const PaHostApiInfo *api = Pa_GetHostApiInfo(d->hostApi);
        char line[512];
        std::snprintf(line, sizeof line, "%5d %3d %3d  %-8s  %s%s\n", i, d->maxInputChannels,
                      d->maxOutputChannels, api ? api->name : "?", d->name,
                      i == in || i == outd ? " (default)" : "");
        out += line;
    }
    if (Pa_GetDeviceCount() <= 0)
        out += "no audio device (files still work: --play, --record)\n";
    Pa_Terminate();
    return out;
}

bool AudioDevice::open(const std::string &name, std::string &err) {
    // Reopening first releases the earlier streams and their hold on PortAudio.
    close();
    if (PaError e = quiet_initialize(); e != paNoError) {
        err = std::string("cannot start PortAudio: ") + Pa_GetErrorText(e);
        return false;
    }
    // Set only after a successful start, so that close calls Pa_Terminate once for each start that
    // worked.
    initialised_ = true;
    const PaDeviceIndex in = find_device(name, true), out = find_device(name, false);
    if (in == paNoDevice || out == paNoDevice) {
        err = "no audio device '" + name + "' for " + (in == paNoDevice ? "capture" : "playback") +
              " (see iaxphone --list-devices)";
        close();
        return false;
    }
    input_ = open_stream(in, true, err);
    // Playback is not tried after capture failed, so err keeps the first reason.
    output_ = input_ ? open_stream(out, false, err) : nullptr;
    if (!input_ || !output_) {
        close();
        return false;
    }
    return true;
}

bool AudioDevice::read_frame(std::vector<int16_t> &frame, size_t samples) {
    if (!input_)
        return false;
    signed long ready = Pa_GetStreamReadAvailable(input_);
    // The comparison is signed, so a negative error code counts as too few samples rather than as
    // a huge number.
    if (ready < static_cast<signed long>(samples))
        return false;
    frame.resize(samples);
    // An overflow (the call fell behind the device) still gives the samples.
    PaError e = Pa_ReadStream(input_, frame.data(), static_cast<unsigned long>(samples));
    return e == paNoError || e == paInputOverflowed;
}

void AudioDevice::write(std::span<const int16_t> samples) {
    if (!output_ || samples.empty())
        return;
    signed long room = Pa_GetStreamWriteAvailable(output_);
    if (room <= 0)
        return;
    // With room for 100 samples, a block of 160 plays its first 100 and loses the last 60.
    const size_t n = std::min(samples.size(), static_cast<size_t>(room));
    Pa_WriteStream(output_, samples.data(), static_cast<unsigned long>(n));
}

// Can be called at any time and repeatedly: handles and flag are cleared as they are released.
void AudioDevice::close() {
    for (void **s : {&input_, &output_})
        if (*s) {
            // Lets samples already queued play out before it returns, so closing can take a
            // moment.
            Pa_StopStream(*s);
            Pa_CloseStream(*s);
            *s = nullptr;
        }
    // Comes after both streams are closed, and balances the start made in open.
    if (initialised_)
        Pa_Terminate();
    initialised_ = false;
}

#else // no PortAudio in this build

bool have_audio_devices() {
    return false;
}

std::string audio_device_list(std::string &err) {
    err = "this iaxphone was built without PortAudio (Debian: portaudio19-dev)";
    return {};
}

bool AudioDevice::open(const std::string &, std::string &err) {
    err = "this iaxphone was built without PortAudio (Debian: portaudio19-dev); files still "
          "work: --play, --record";
    return false;
}

// The same answer as when no samples are waiting yet.
bool AudioDevice::read_frame(std::vector<int16_t> &, size_t) {
    return false;
}

void AudioDevice::write(std::span<const int16_t>) {}

void AudioDevice::close() {
    initialised_ = false;
}

#endif

} // namespace iaxphone
