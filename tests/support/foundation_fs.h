// File helpers for the foundation tests: a scratch folder that removes
// itself, and whole-file reads and writes.
#pragma once

#include <string>

namespace foundation_fs {

// A fresh folder under TMPDIR or /tmp, removed with its content on destruction.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

bool exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
void remove_tree(const std::string& path);

} // namespace foundation_fs
