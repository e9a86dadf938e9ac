// An idle library worker takes a new request when it is woken, not only when
// its idle wait runs out (five seconds for the first worker).
#include <gtest/gtest.h>

#include <chrono>

#include "support/audio_gen.h"
#include "support/library_script.h"
#include "tracks/library.h"
#include "tracks/library_internal.h"

namespace ls = library_script;

TEST(LibraryWake, IdleWorkerTakesARequestAtOnce) {
    ls::start(false, 1); // only the first worker, whose idle wait is longest
    audio_gen::TempDir dir{"krvl-libwake"};
    std::string path = dir.file("a.wav");
    ASSERT_TRUE(audio_gen::write_bytes(path, std::string(100, 'x')));
    ls::script(path, ls::Script{});

    // Let the worker finish its first pass over nothing and settle into its wait.
    ASSERT_TRUE(ls::wait_for([] { return library::passes_for_test() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    auto t0 = std::chrono::steady_clock::now();
    library::request({path}, 0, 100);
    ASSERT_TRUE(ls::wait_for([&] { return library::get(path).found; }));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(waited, 2.5) << "the request waited for the end of the idle wait";
}
