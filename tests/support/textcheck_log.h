// A private text-layout check log for one test program: KRVL_TEXTCHECK points
// into a fresh temporary folder, removed again when the program ends. Call it
// in a static initialiser: the drawing layer reads the variable once per run.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace testsupport {

inline std::string make_textcheck_log(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    const char* made = mkdtemp(tmpl.data());
    static std::string folder = made ? made : "";
    std::string path = folder + "/check.log";
    setenv("KRVL_TEXTCHECK", path.c_str(), 1);
    std::atexit([] {
        if (folder.empty())
            return;
        unlink((folder + "/check.log").c_str());
        rmdir(folder.c_str());
    });
    return path;
}

} // namespace testsupport
