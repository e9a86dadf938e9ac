// DESIGN: console output of the tools. No buffering of its own, so output
// and exit order are what the caller wrote; a failed or empty write stops.
#include "foundation/con.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace con {
namespace {

void write_all(const char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(1, p + done, n - done);
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

} // namespace

void print(const std::string& text) {
    if (text.empty()) return;
    write_all(text.data(), text.size());
}

void printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list measure;
    va_copy(measure, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len < 1) {
        va_end(ap);
        return;
    }
    std::vector<char> buf(static_cast<size_t>(len) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    write_all(buf.data(), static_cast<size_t>(len));
}

} // namespace con
