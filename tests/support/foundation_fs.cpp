/*
 * Gives tests scratch folders and whole-file access, with a removal that also copes with folders a
 * test has made read-only.
 */
#include "support/foundation_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace foundation_fs {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/krvl-found-XXXXXX";
    // mkdtemp writes the final name into the string itself; on failure path stays empty and the
    // destructor removes nothing.
    if (::mkdtemp(tmpl.data()))
        path = tmpl;
}

TempDir::~TempDir() {
    if (!path.empty())
        remove_tree(path);
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    // Folders a test made read-only must become writable again first.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The mode changes before the iterator steps into the folder. Symlinks are skipped because
        // chmod would alter their target.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path.c_str(), 0700);
    std::filesystem::remove_all(path, ec);
}

} // namespace foundation_fs
