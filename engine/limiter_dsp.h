// The master limiter: its knob record with the laws from knob positions to
// physical values, the built-in presets, and the rack that limits the main
// output (input gain, 10 ms look-ahead stage, wet/dry mix, 1 ms safety stage,
// bypass fade, hard clamp, output gain) with a fixed latency.
//
// The knob functions are pure and may be called from any thread; presets()
// allocates on its first call only. A Rack is driven by one thread (the audio
// thread); its meters and scope may be taken from other threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lim {

// [SECTION] Knob record

// Every float is a knob position, nominally 0 to 1; consumers clamp.
// Knob ids: 0-6 the left group (gain .. mix), 7-13 the right group,
// 14 link, 15 output; within a group, position = id % 7.
struct Params {
    struct Channel {
        float gain = 0.583333313f;    // 14 dB
        float ceiling = 0.991631866f; // -0.3 dB
        float attack = 0.5f;          // 1 ms
        float release = 0.414741099f; // 60 ms
        float knee = 0.0833333358f;   // 0.5 dB
        float schpf = 0.0f;           // side-chain high-pass off
        float mix = 1.0f;             // 100 % limited
    };
    bool bypass[2] = {false, false};
    bool true_peak = true;
    Channel ch[2];
    float link = 0.6f;
    float output = 1.0f;
};

struct Preset {
    const char* name = ""; // static key text
    Params params;
};

// [SECTION] Laws
// Forward laws: knob position to physical value. A position that is not
// finite counts as 0; it is clamped to 0..1 first.
float gain_db(float v);     // 0 .. +24 dB input gain
float ceiling_db(float v);  // -24 .. -0.1 dB
float attack_ms(float v);   // 0.1 .. 10 ms
float release_ms(float v);  // 5 .. 2000 ms
float knee_db(float v);     // 0 .. 6 dB knee width
float schpf_hz(float v);    // 0 (off) below 0.02, else 25 .. 400 Hz
float output_gain(float v); // linear factor v^2

// Inverse laws: physical value to knob position, clamped to 0..1; a result
// that is not finite gives 0.
float v_gain(float db);
float v_ceiling(float db);
float v_attack(float ms);
float v_release(float ms);
float v_schpf(float hz);

// Default position of a knob id (the "lpreset_max" sound); 0.5 for an
// unknown id.
float knob_default(int id);
// Stable key text of a knob id; "" for an unknown id.
const char* knob_key(int id);
// Display text of a knob id at a position; "" for an unknown id.
std::string describe(int id, float v);

// [SECTION] Presets
// The ten built-in presets, built on the first call and never changed.
const std::vector<Preset>& presets();
// Index into presets() of the first preset with this name, -1 when none.
int find_preset(const std::string& name);
// The parameters of "lpreset_max".
Params standard_params();
// standard_params() with both channels bypassed.
Params clean_params();
// Equal flags and every knob but output within 0.002.
bool same(const Params& a, const Params& b);

// [SECTION] Meter and scope records

// One metering interval; per channel [0] left, [1] right.
struct Meters {
    float in_peak[2] = {0, 0};  // raw input
    float lim_peak[2] = {0, 0}; // after the clamp, before the output gain
    float out_peak[2] = {0, 0}; // final output
    float in_rms[2] = {0, 0};
    float out_rms[2] = {0, 0}; // after the clamp, before the output gain
    float gr_db[2] = {0, 0};   // largest gain reduction, positive dB
    bool valid = false;        // at least one frame in the interval
};

// The last 4096 frames, oldest first: dry left, dry right (both delayed by
// the latency), processed left, processed right (after the clamp).
struct Scope {
    static constexpr int kFrames = 4096;
    float trace[4][kFrames] = {};
    bool valid = false;
};

// [SECTION] Rack

class Rack {
  public:
    // Starts at 48000 Hz with standard_params(), silent delay lines.
    // Allocates; builds the true-peak filter table if not yet built.
    Rack();
    ~Rack();
    Rack(const Rack&) = delete;
    Rack& operator=(const Rack&) = delete;

    // The four calls below touch the processing state without a lock: call
    // them from one thread (the audio thread) or while nothing else uses the
    // rack. set_format and reset re-initialise and may allocate when the
    // rate grows; process allocates nothing.

    // New sample rate; ignored when not above 0 or unchanged. Clears the
    // delay lines.
    void set_format(float rate);
    // Takes effect from the next block, smoothed.
    void set_params(const Params& p);
    // Clears the delay lines and snaps the smoothed values at the next block.
    void reset();
    // Limits interleaved stereo frames in place, in blocks of 10 ms. A block
    // holding a NaN or infinity comes out silent and the rack starts afresh
    // (counted by resets()). Leaves the calling thread's floating-point unit
    // flushing denormals to zero. Callback-safe: no allocation, lock or wait.
    void process(float* interleaved, int frames);

    // Frames from input to output (560 at 48000 Hz, 517 at 44100 Hz).
    int latency() const;

    // Any thread, also the audio callback: never waits. Fills the values
    // since the previous successful call and starts a new interval; while
    // the audio thread is handing a block over it fills zeros with valid
    // false and the interval goes on.
    void take_meters(Meters& out);
    // Any thread but the audio callback (waits for the hand-over lock, which
    // the audio thread only ever tries). True and filled when a copy newer
    // than the last taken one is waiting, else false and out untouched.
    bool take_scope(Scope& out);

    // Any thread. Blocks in which the safety stage had to act, and
    // re-initialisations after non-finite samples.
    int64_t guard_blocks() const;
    int64_t resets() const;

    struct Impl;
    // Owning pointer to the state; only the limiter's own source and its
    // tests look inside.
    std::unique_ptr<Impl> impl;
};

} // namespace lim

// [SECTION] Internals
// The implementation record, visible only where KRVL_LIMITER_INTERNALS is
// defined (the limiter's source and its tests); no stability promise.
#ifdef KRVL_LIMITER_INTERNALS
#include <atomic>
#include <mutex>

namespace lim {

struct Rack::Impl {
    // One look-ahead stage for a stereo pair; index 0 left, 1 right.
    struct Stage {
        struct History {
            double v[66] = {}; // the last 33 detector samples, twice over
            int pos = 0;
        };
        struct Window {
            int lookahead = 1;  // N
            int attack_len = 1; // K, 1..N
            std::vector<int64_t> q_index;
            std::vector<double> q_value;
            int q_head = 0;
            int q_tail = 0;
            int64_t counter = 0;
            std::vector<double> avg_ring;
            int avg_pos = 0;
            double avg_sum = 0;
            int avg_updates = 0;
            std::vector<double> align_ring;
            int align_pos = 0;
            double last_gain = 1;
        };
        struct Delay {
            std::vector<double> buf;
            int pos = 0;
        };
        History det_hist[2];
        Window win[2];
        double gdb[2] = {0, 0};
        Delay delay[2];
    };

    struct Biquad {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };

    struct Delay {
        std::vector<double> buf;
        int pos = 0;
    };

    // Peaks and gr_db are running maxima; sums of squares per channel.
    struct Acc {
        Meters m;
        double in_sum[2] = {0, 0};
        double out_sum[2] = {0, 0};
        int64_t frames = 0;
    };

    double rate = 48000;
    Params params;
    bool prepared = false;
    Stage main_stage;
    Stage safety_stage;
    Biquad hpf[2];
    Delay dry[2];
    int main_len = 1;
    int attack_frames[2] = {1, 1};
    int safety_len = 1;
    int total_latency = 0;
    double s_gain[2] = {1, 1};
    double s_ceiling[2] = {0, 0};
    double s_mix[2] = {1, 1};
    double s_link = 0;
    double s_active[2] = {1, 1};
    double s_output = 1;
    double hpf_hz[2] = {-1, -1};
    Acc blk;
    std::mutex meters_lock;
    Acc acc;
    float scope_ring[4][Scope::kFrames] = {};
    int scope_pos = 0;
    std::mutex scope_lock;
    Scope scope_out;
    std::atomic<int64_t> guard_count{0};
    std::atomic<int64_t> reset_count{0};

    // Silent delay lines, prepared stages and filters, smoothed values at
    // their targets. Allocates only when the rate grows.
    void init();
    // One block of at most a chunk of frames.
    void process_block(float* buf, int n);
    // Advances a stage one frame for both channels.
    void stage(Stage& st, const double det[2], const double in[2], const double thr[2],
               const double knee[2], const double floor[2], const double rel[2], bool tp,
               double delayed[2], double limited[2], double gain[2]);
    // The same for m frames (1 to 32) at once, with detector, audio, threshold
    // and output arrays of m frames interleaved by channel; gives exactly what
    // m calls of stage() give.
    void stage_run(Stage& st, int m, const double* det, const double* in, const double* thr,
                   const double knee[2], const double floor[2], const double rel[2], bool tp,
                   double* delayed, double* limited, double* gain);

    // Prepares channel c of a stage for look-ahead n and attack a.
    static void prepare_stage(Stage& st, int c, int n, int a);
    // Moves a running window to a new attack length without a gain jump.
    static void change_attack(Stage::Window& w, int a);
    // Snaps the smoothed values to the targets of params.
    void snap();
    // Remakes channel c's side-chain high-pass when its corner moved.
    void hpf_update(int c);
};

// 8 phases x 33 taps; phase k interpolates k/8 of a frame after the centre
// tap. Built on the first call, shared by all stages.
const double (&tp_table())[8][33];
// Whether the table has been built in this process.
bool tp_table_built();

} // namespace lim
#endif
