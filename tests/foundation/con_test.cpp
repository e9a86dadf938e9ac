// Console output: what reaches descriptor 1, checked through a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "foundation/con.h"

namespace {

// Runs fn with descriptor 1 redirected into a pipe and returns what it wrote.
template <class F> std::string capture_stdout(F fn) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    int saved = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    std::string out;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    fn();
    dup2(saved, 1);
    close(saved);
    reader.join();
    close(fds[0]);
    return out;
}

} // namespace

TEST(Con, PrintAndPrintfWriteExactBytes) {
    std::string big(300000, 'x'); // larger than a pipe buffer: several partial writes
    std::string out = capture_stdout([&] {
        con::print("a\n");
        con::print("");
        con::printf("%s=%d\n", "n", 42);
        con::printf("%s", "");
        con::print(big);
    });
    EXPECT_EQ(out, "a\nn=42\n" + big);
}
