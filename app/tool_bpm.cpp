// DESIGN: the --bpm tool. Decodes and analyses each file on the calling
// thread exactly as a deck would and prints one line per file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "app/tools.h"
#include "foundation/con.h"
#include "tracks/track.h"

namespace {

// Raw mono dump: one little-endian int16 per frame, (L + R) / 2 truncated.
void dump_pcm(const std::string& folder, const std::string& path, const Track& t) {
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string out = folder + "/" + name + "." + std::to_string(t.rate.load()) + ".s16";
    FILE* f = std::fopen(out.c_str(), "wbe");
    if (!f)
        return;
    const int64_t frames = t.frames.load();
    std::vector<int16_t> mono(static_cast<size_t>(frames > 0 ? frames : 0));
    const int16_t* pcm = t.pcm.data();
    for (size_t i = 0; i < mono.size() && pcm; ++i)
        mono[i] = static_cast<int16_t>((int{pcm[2 * i]} + int{pcm[2 * i + 1]}) / 2);
    std::fwrite(mono.data(), sizeof(int16_t), mono.size(), f);
    std::fclose(f);
}

} // namespace

int cmd_bpm(const std::vector<std::string>& files) {
    int result = 0;
    // Set but empty is no folder: the dump would land in the root folder.
    const char* dump = std::getenv("KRVL_PCM_DUMP");
    if (dump && !*dump)
        dump = nullptr;
    for (const auto& path : files) {
        // Names reach the terminal: no control byte may pass unescaped.
        const std::string shown = track::output_escape(path);
        auto t = std::make_shared<Track>();
        t->path = path;
        const auto t0 = std::chrono::steady_clock::now();
        if (!track::load_now(t, nullptr, true)) {
            con::printf("ERROR %-40s %s\n", shown.c_str(), t->error.c_str());
            result = 1;
            continue;
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (dump) {
            try {
                dump_pcm(dump, path, *t);
            } catch (const std::bad_alloc&) {
                // No memory for the mono copy: no dump, the result still counts.
            }
        }
        const int rate = t->rate.load();
        const double duration = rate > 0 ? static_cast<double>(t->frames.load()) / rate : 0.0;
        con::printf(
            "%8.3f BPM  first beat %6.3f s  confidence %.2f  (%.1f s for %.0f s audio)  %s\n",
            t->bpm.load(), t->first_beat.load(), static_cast<double>(t->confidence.load()), elapsed,
            duration, track::output_escape(t->title).c_str());
    }
    return result;
}
