// Folder listing and path helpers for the browser panes: one folder's
// subfolders and loadable audio files, sorted and capped; parent folder,
// folder test, home and music folders.
// Only '/' separates folders ('\' is an ordinary name character on Linux).
// Thread safety: no shared state; called on the interface thread, but any
// thread works. Touches only the file system.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace browser {

// One row of a listing.
struct Entry {
    std::string name;    // entry name; ".." for the row leading up
    std::string path;    // listed folder joined with name; for ".." the parent
    bool is_dir = false; // a folder (".." included)
};

// Lists dir into *out (cleared first): the ".." row unless dir is the root,
// then the folders, then the audio files, each group in case-insensitive name
// order. Hidden entries are skipped. At most max_files audio files are kept
// (0 = all); *more (when not null) gets the number left out. False, with out
// empty, when the folder cannot be opened.
bool list(const std::string& dir, std::vector<Entry>* out, size_t max_files, size_t* more);

// The parent folder: trailing '/' removed, then the part before the last '/'
// ("/" for a top-level folder; a path without '/' comes back unchanged).
std::string parent(const std::string& path);

// True when the path exists and is a folder (links followed).
bool is_dir(const std::string& path);

// $HOME when set and not empty, else "/".
std::string home_dir();

// XDG_MUSIC_DIR from user-dirs.dirs when that folder exists, else ~/Musik,
// ~/Music or the home folder, the first that exists.
std::string music_dir();

} // namespace browser
