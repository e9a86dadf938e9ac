// DESIGN: loading a Track: decoding, then (when asked) the tempo analysis
// chain, publishing the results in the order track.h fixes; and the detached
// loader thread of the decks. Also the log and output escapes for file names.
// Threads: load_now runs wholly on its caller's thread (a deck's loader
// thread, a pad loader, a library worker, a command-line tool); load_async
// starts one detached thread per load. No file-local state.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "foundation/logger.h"
#include "tracks/analysis.h"
#include "tracks/track.h"
#include "tracks/track_internal.h"

namespace track {

namespace {

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel && cancel->load();
}

// Length of the unit at text[i] that may pass as it is: one printable ASCII
// byte or one well-formed UTF-8 character (GLib's rules) that is not a C1
// control. 0 when text[i] must be escaped: a control byte, a C1 control's
// lead byte, or a byte that starts no well-formed character (overlong forms,
// surrogates, code points above U+10FFFF, stray continuation bytes, a
// cut-off sequence). Each escaped byte is judged alone, so the bytes after
// it get their chance.
size_t passable(const std::string& text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
        return c < 0x20 || c == 0x7f ? 0 : 1;
    const gchar* p = text.data() + i;
    const gunichar u = g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - i));
    if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2) || u <= 0x9f)
        return 0;
    return static_cast<size_t>(g_utf8_next_char(p) - p);
}

} // namespace

std::string log_escape(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = passable(text, i);
        if (c == '\\') {
            out += "\\\\"; // so that an escaped byte cannot be faked by the name itself
        } else if (n > 0) {
            out.append(text, i, n);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        i += n > 0 ? n : 1;
    }
    return out;
}

std::string output_escape(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = passable(text, i);
        if (n == 0)
            return log_escape(text);
        i += n;
    }
    return text;
}

namespace {

bool load_steps(Track& t, const std::atomic<bool>* cancel, bool analyse) {
    if (!decode(t, cancel)) {
        if (cancelled(cancel))
            return false; // the canceller has dropped the Track: nothing to say
        logger::warn("Cannot load " + log_escape(t.path) + " (" + t.error + ")");
        t.state.store(TrackState::Failed);
        return false;
    }
    if (!analyse) {
        t.state.store(TrackState::Ready);
        return true;
    }

    t.state.store(TrackState::Analysing);
    t.progress.store(0.0f);
    const int16_t* pcm = t.pcm.data();
    int64_t frames = t.frames.load();
    int32_t rate = t.rate.load();

    analysis::Envelope env = analysis::onset_envelope(pcm, frames, rate, cancel, &t.progress);
    if (cancelled(cancel))
        return false;
    analysis::Tempo tempo = analysis::tempo_from_envelope(env, cancel);
    if (cancelled(cancel))
        return false;
    if (tempo.bpm > 0) {
        double b = tempo.bpm;
        double phase = analysis::kick_phase(pcm, frames, rate, &b, cancel);
        if (phase >= 0) {
            tempo.bpm = b;
            tempo.first_beat = phase;
        }
        if (cancelled(cancel))
            return false;
        if (!std::getenv("KRVL_NO_ATTACK")) {
            analysis::attack_grid(pcm, frames, rate, &tempo.bpm, &tempo.first_beat, phase >= 0,
                                  cancel);
            if (cancelled(cancel))
                return false;
        }
    }

    // bpm after the grid origin: a reader that sees a tempo sees its grid.
    t.first_beat.store(tempo.first_beat);
    t.confidence.store(tempo.confidence);
    t.bpm.store(tempo.bpm);
    t.progress.store(1.0f);
    t.state.store(TrackState::Ready);

    char line[160];
    std::snprintf(line, sizeof line, "Analysed: %.3f BPM, first beat %.3f s, confidence %.2f",
                  tempo.bpm, tempo.first_beat, double(tempo.confidence));
    logger::info(std::string(line) + " - " + log_escape(t.title));
    return true;
}

} // namespace

bool load_now(const std::shared_ptr<Track>& track, const std::atomic<bool>* cancel, bool analyse) {
    if (!track)
        return false;
    Track& t = *track;
    if (t.title.empty())
        t.title = title_of(t.path);
    t.state.store(TrackState::Loading);
    try {
        return load_steps(t, cancel, analyse);
    } catch (const std::exception& e) {
        // Memory for a file whose header claims hours, for instance: this
        // file fails, and whoever loads it goes on with the next.
        t.error = "err.decode";
        logger::warn("Cannot load " + log_escape(t.path) + " (" + t.error + "): " + e.what());
        t.state.store(TrackState::Failed);
        return false;
    }
}

std::shared_ptr<Track> load_async(const std::string& path, CancelFlag cancel) {
    auto t = std::make_shared<Track>();
    t->path = path;
    t->title = title_of(path);
    try {
        std::thread([t, cancel] {
            try {
                load_now(t, cancel.get(), true);
            } catch (...) {
                // A failed allocation for a huge file, for instance: the deck
                // shows a failed load instead of the program ending.
                t->error = "err.decode";
                t->state.store(TrackState::Failed);
            }
        }).detach();
    } catch (const std::exception& e) {
        logger::warn("Cannot load " + log_escape(path) + ": no loader thread: " + e.what());
        t->error = "err.decode";
        t->state.store(TrackState::Failed);
    }
    return t;
}

} // namespace track
