// DESIGN: one folder's listing for a browser pane (subfolders and loadable
// audio files, sorted and capped) and the path helpers the panes need.
// Folder paths are byte strings; only '/' separates folders, since on Linux
// '\' is an ordinary character of a file name.
// Threads: no state of its own; called on the interface thread.
#include "tracks/browser.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "tracks/track.h"

namespace browser {

namespace {

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    // A root folder already ends in '/', so "/" and "a.wav" give "/a.wav" rather than "//a.wav".
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// Bytes outside A-Z pass unchanged, so the bytes of a UTF-8 letter are compared as they are and
// sort after ASCII.
unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// Case-insensitive for ASCII letters, bytes compared unsigned, a proper
// prefix first.
bool name_less(const Entry& a, const Entry& b) {
    const std::string& x = a.name;
    const std::string& y = b.name;
    size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; i++) {
        unsigned char cx = lower(static_cast<unsigned char>(x[i]));
        unsigned char cy = lower(static_cast<unsigned char>(y[i]));
        if (cx != cy)
            return cx < cy;
    }
    // Names that differ only in case count as equivalent, so std::sort may leave them in either
    // order.
    return x.size() < y.size();
}

} // namespace

bool list(const std::string& dir, std::vector<Entry>* out, size_t max_files, size_t* more) {
    if (out)
        out->clear();
    // Zeroed before the early returns, so a failed listing reports nothing left out.
    if (more)
        *more = 0;
    if (!out)
        return false;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    std::vector<Entry> dirs, files;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // This also drops the "." and ".." that readdir delivers; the row leading up is added
        // separately below.
        if (name.empty() || name[0] == '.')
            continue;
        std::string path = join(dir, name);
        bool is_folder = false, is_file = false;
        if (e->d_type == DT_DIR) {
            is_folder = true;
        } else if (e->d_type == DT_REG) {
            is_file = true;
        } else {
            // Links and file systems without entry types: ask the target.
            struct stat st;
            // stat follows links, so a link to a folder lists as a folder, and a link whose target
            // is gone is skipped.
            if (stat(path.c_str(), &st) != 0)
                continue;
            is_folder = S_ISDIR(st.st_mode);
            is_file = S_ISREG(st.st_mode);
        }
        if (is_folder)
            dirs.push_back({name, path, true});
        else if (is_file && track::is_audio_name(name))
            files.push_back({name, path, false});
    }
    closedir(d);

    std::sort(dirs.begin(), dirs.end(), name_less);
    std::sort(files.begin(), files.end(), name_less);
    // Capping after the sort keeps the first names in order, not whichever readdir gave first.
    // With 1200 files and a cap of 1000, *more becomes 200. Folders are not capped.
    if (max_files != 0 && files.size() > max_files) {
        if (more)
            *more = files.size() - max_files;
        files.resize(max_files);
    }
    std::string up = parent(dir);
    // parent("/") is "/" again, which is how the root ends up without this row.
    if (up != dir)
        out->push_back({"..", up, true});
    out->insert(out->end(), dirs.begin(), dirs.end());
    out->insert(out->end(), files.begin(), files.end());
    return true;
}

std::string parent(const std::string& path) {
    std::string p = path;
    // Stopping at one character keeps "/" itself intact. "/a/b//" shrinks to "/a/b", whose parent
    // is "/a".
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return p;
    // For "/home" the substr below would give an empty string instead of the root.
    if (slash == 0)
        return "/";
    return p.substr(0, slash);
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string home_dir() {
    const char* h = std::getenv("HOME");
    return h && *h ? h : "/";
}

std::string music_dir() {
    std::string home = home_dir();
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string config = xdg && *xdg ? xdg : home + "/.config";
    std::ifstream in(config + "/user-dirs.dirs");
    const std::string key = "XDG_MUSIC_DIR=";
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::string value = line.substr(key.size());
        // The size test keeps a lone quote, which is both front and back, from making size() - 2
        // wrap around.
        if (value.size() > 1 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // With home "/home/u", "$HOME/Audio" becomes "/home/u/Audio".
        if (value.compare(0, 5, "$HOME") == 0)
            value = home + value.substr(5);
        // An entry whose folder is missing does not end the search; later lines and then the
        // fallbacks are still tried.
        if (is_dir(value))
            return value;
    }
    if (std::string m = join(home, "Musik"); is_dir(m))
        return m;
    if (std::string m = join(home, "Music"); is_dir(m))
        return m;
    return home;
}

} // namespace browser
