// The persistent per-user state of the mixer (one plain record) and its
// storage in the sealed file "settings.dat" of the configuration folder, with
// "settings.dat.bak" as the previous copy.
//
// The entry point owns the run's one record; the user interface and the shell
// change its fields on the main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Every field has its default in the declaration, so every fresh record is
// the same. Arrays of two: index 0 is deck A, 1 is deck B.
struct Settings {
    // One saved loop or cue pad; in use only when end > start.
    struct Pad {
        double start = 0;
        double end = 0;
        bool loop = true;
    };
    // The eight pads of a track's pad row.
    struct Pads {
        Pad pads[8];
    };

    std::string language = "auto"; // "auto", "" (same) or a language code
    std::string theme = "dark";    // "dark" or "light"
    int32_t win_x = -1;            // -1: no saved position
    int32_t win_y = -1;
    int32_t win_w = 0; // 0: no saved size
    int32_t win_h = 0;
    bool win_max = false;
    std::string main_dev; // empty: system default
    int32_t cue_mode = 0; // engine::CueMode 0..3
    bool split_ears = false;
    float split_mix = 0.5f;
    bool demo_seen = false;
    int32_t max_files = 5000; // 0: all
    int32_t scan_batch = 100;
    bool lamp[2] = {true, true};
    std::string cue_dev;
    std::string dir_a, dir_b;
    std::string sel_a, sel_b;
    float scroll_a = 0, scroll_b = 0;
    std::string track_a, track_b;
    double cue_a = 0, cue_b = 0; // seconds
    double pos_a = 0, pos_b = 0; // seconds
    float trim[2] = {0.5f, 0.5f};
    float high[2] = {0.5f, 0.5f};
    float mid[2] = {0.5f, 0.5f};
    float low[2] = {0.5f, 0.5f};
    float filter[2] = {0.5f, 0.5f};
    float volume[2] = {0.8f, 0.8f};
    float balance[2] = {0.5f, 0.5f};
    bool cue[2] = {false, false};
    float xfader = 0.5f;
    double tempo[2] = {0, 0}; // speed = 1 + tempo, -0.5..0.5
    bool sync[2] = {false, false};
    int32_t pitch_a = 0; // 0: +-8 %, 1: +-16 %, 2: +-50 %
    int32_t pitch_b = 0;
    int32_t xcurve = 0;    // 0 smooth, 1 sharp
    int32_t bpm_range = 1; // low end 70, 88, 100 BPM
    bool auto_gain = true;
    int32_t end_warn = 60; // seconds before the end, 0 off
    float master = 0.8f;
    float phones = 0.7f;
    float cue_mix = 0.0f;
    float zoom_a = 8, zoom_b = 8, zoom_def = 8; // seconds across the view
    std::map<std::string, int32_t> octaves;     // path -> -2..2, never 0
    std::map<std::string, Pads> padsets;        // path -> loop pads
    std::map<std::string, int32_t> starsets;    // path -> rating 1..5
    int32_t sort[2] = {0, 0};                   // 0 name, 1 length, 2 BPM, 3 rating
    bool sort_desc[2] = {false, false};
    std::string shots[16]; // one-shot slot paths, empty: no sample
};

namespace settings {

// paths::config_dir() + "/settings.dat".
std::string file_path();

// Writes the record now (temporary file, flush, backup, rename, folder
// flush). True when the new file is in place. Serialised with every other
// save; also discards a copy still waiting for the background saver, which
// is older than this one.
// Thread safety: any thread.
bool save(const Settings& s);

// Copies the record and hands the copy to the background saver; returns at
// once. A newer copy replaces one not yet written. Failures only reach the log.
// Thread safety: main thread (any thread works, the newest call wins).
void save_async(const Settings& s);

// The stored settings, the backup's when the file is damaged or missing, or
// the defaults. A damaged file (or anything but a regular file) is set aside
// as "settings.dat.manipuliert-" + seconds, with "-2", "-3", ... when that
// name is taken; temporary files left by processes killed during a save are
// removed. Never fails and never blocks on a FIFO or device.
Settings load();

} // namespace settings
