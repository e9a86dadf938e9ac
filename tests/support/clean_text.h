// Whether a text can be shown as it is: valid UTF-8 (GLib's rules) holding no
// control character, neither C0 nor DEL nor C1.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace testsupport {

inline ::testing::AssertionResult clean_text(const std::string& s) {
    const gchar* end = nullptr;
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), &end))
        return ::testing::AssertionFailure() << "bad UTF-8 at " << (end - s.data()) << " in " << s;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const bool c1 =
            c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0;
        if (c < 0x20 || c == 0x7F || c1)
            return ::testing::AssertionFailure() << "control at " << i << " in " << s;
    }
    return ::testing::AssertionSuccess();
}

} // namespace testsupport
