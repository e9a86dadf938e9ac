// Folder browser: listing order, filtering, caps, links, the ".." row, the
// parent rule and the music folder lookup.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "support/audio_gen.h"
#include "tracks/browser.h"

using audio_gen::TempDir;

namespace {

// The stream is a temporary, so the file is flushed and closed before the function returns. A
// missing parent folder is not reported, so folders have to be made first.
void touch(const std::string& path) {
    std::ofstream(path) << "x";
}

// Keeps the listing's order, so comparing the result with a vector checks the sorting as well as
// the contents.
std::vector<std::string> names(const std::vector<browser::Entry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(e.name);
    return out;
}

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
  public:
    // The old value is copied into a string before anything changes, because setenv or unsetenv
    // may invalidate the pointer getenv returned. nullopt removes the variable, while an empty
    // string sets it to empty; the home folder test needs both states.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = getenv(name))
            old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // Guards on the same name can be nested: destruction runs in reverse order, so the inner one
    // puts back what the outer one had set.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Holds the pointer, not a copy, so the name must outlive the guard. The callers here pass
    // string literals.
    const char* name_;
    // Empty means the variable was not set at all, which differs from holding an empty string.
    std::optional<std::string> old_;
};

} // namespace

TEST(BrowserList, FoldersFirstThenAudioFilesInNameOrder) {
    TempDir dir;
    // The mixed case tells the two possible orders apart: sorting by bytes would put X.FLAC before
    // a\b.aiff, but the listing ignores case and puts it last. The names x.aifc, x.ogg, notes.txt
    // and the hidden file must not appear.
    for (const char* f : {"b.mp3", "A.mp3", "c.WAV", "X.FLAC", "x.aifc", "x.ogg", "notes.txt",
                          ".hidden.mp3", "a\\b.aiff"})
        touch(dir.file(f));
    mkdir(dir.file("zeta").c_str(), 0700);
    mkdir(dir.file("Alpha").c_str(), 0700);
    mkdir(dir.file(".git").c_str(), 0700);

    // The stale row and the 99 prove that list() replaces the old contents and writes the count
    // even when nothing was left out.
    std::vector<browser::Entry> out{{"stale", "stale", false}};
    size_t more = 99;
    ASSERT_TRUE(browser::list(dir.path(), &out, 0, &more));
    EXPECT_EQ(more, 0u);
    std::vector<std::string> want = {"..",        "Alpha", "zeta",  "A.mp3",
                                     "a\\b.aiff", "b.mp3", "c.WAV", "X.FLAC"};
    EXPECT_EQ(names(out), want);
    EXPECT_EQ(out[0].path, browser::parent(dir.path()));
    EXPECT_TRUE(out[0].is_dir);
    EXPECT_TRUE(out[1].is_dir);
    EXPECT_FALSE(out[3].is_dir);
    EXPECT_EQ(out[3].path, dir.path() + "/A.mp3");
    // A trailing '/' on the folder is not doubled.
    ASSERT_TRUE(browser::list(dir.path() + "/", &out, 0, nullptr));
    EXPECT_EQ(out[1].path, dir.path() + "/Alpha");
}

TEST(BrowserList, CapKeepsTheFirstFilesAndCountsTheRest) {
    TempDir dir;
    for (const char* f : {"e.mp3", "d.mp3", "c.mp3", "b.mp3", "a.mp3"})
        touch(dir.file(f));
    mkdir(dir.file("sub1").c_str(), 0700);
    mkdir(dir.file("sub2").c_str(), 0700);
    mkdir(dir.file("sub3").c_str(), 0700);

    // A max of 0 means no cap. Otherwise more is the number of audio files left out: five files
    // with a max of 2 give 3, and a max of exactly 5 gives 0.
    struct Case {
        size_t max;
        std::vector<std::string> files;
        size_t more;
    };
    const Case cases[] = {
        {2, {"a.mp3", "b.mp3"}, 3},
        {0, {"a.mp3", "b.mp3", "c.mp3", "d.mp3", "e.mp3"}, 0},
        {5, {"a.mp3", "b.mp3", "c.mp3", "d.mp3", "e.mp3"}, 0},
        {1, {"a.mp3"}, 4},
    };
    for (const Case& c : cases) {
        std::vector<browser::Entry> out;
        size_t more = 0;
        ASSERT_TRUE(browser::list(dir.path(), &out, c.max, &more));
        std::vector<std::string> want = {"..", "sub1", "sub2", "sub3"}; // folders are never capped
        want.insert(want.end(), c.files.begin(), c.files.end());
        EXPECT_EQ(names(out), want) << c.max;
        EXPECT_EQ(more, c.more) << c.max;
    }
    std::vector<browser::Entry> out;
    EXPECT_TRUE(browser::list(dir.path(), &out, 2, nullptr)); // more may be null
}

TEST(BrowserList, LinksFollowTheirTargetAndDanglingOnesAreSkipped) {
    TempDir dir;
    mkdir(dir.file("real").c_str(), 0700);
    touch(dir.file("real/song.mp3"));
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("linkdir").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("real/song.mp3").c_str(), dir.file("linked.mp3").c_str()), 0);
    // The target is never created, so this link must vanish from the listing although its name has
    // an audio extension.
    ASSERT_EQ(symlink(dir.file("nowhere.mp3").c_str(), dir.file("dangling.mp3").c_str()), 0);
    // The target's type decides, not the link's name: this one counts as a folder and sorts among
    // the folders despite ending in .mp3.
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("dirlink.mp3").c_str()), 0);

    std::vector<browser::Entry> out;
    ASSERT_TRUE(browser::list(dir.path(), &out, 0, nullptr));
    std::vector<std::string> want = {"..", "dirlink.mp3", "linkdir", "real", "linked.mp3"};
    EXPECT_EQ(names(out), want);
    EXPECT_TRUE(out[1].is_dir);
    EXPECT_FALSE(out[4].is_dir);
}

TEST(BrowserList, UnreadableHiddenOnlyAndRoot) {
    // A failed listing must not leave old rows or an old count behind, so both start out filled.
    std::vector<browser::Entry> out{{"stale", "stale", false}};
    size_t more = 7;
    EXPECT_FALSE(browser::list("/definitely/not/here", &out, 0, &more));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(more, 0u);

    TempDir dir;
    touch(dir.file(".a.mp3"));
    mkdir(dir.file(".cache").c_str(), 0700);
    ASSERT_TRUE(browser::list(dir.path(), &out, 0, nullptr));
    EXPECT_EQ(names(out), std::vector<std::string>{".."});

    // The root is its own parent, so it gets no ".." row. The loop also checks that paths come out
    // as "/name" and not "//name".
    ASSERT_TRUE(browser::list("/", &out, 0, nullptr));
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out[0].name, "..");
    for (const auto& e : out)
        EXPECT_EQ(e.path, "/" + e.name);
}

TEST(Browser, Parent) {
    struct Case {
        const char* path;
        const char* parent;
    };
    // Trailing slashes go before the last component does: "/home//" becomes "/home" and then "/".
    // A relative name without a further slash has no parent to move to, so "music/" only loses its
    // slash.
    const Case cases[] = {
        {"/home/user/Music", "/home/user"},
        {"/home", "/"},
        {"/home/", "/"},
        {"/home//", "/"},
        {"/", "/"},
        {"//", "/"},
        {"music", "music"},
        {"music/", "music"},
        {"a/b", "a"},
        {"", ""},
        // '\' is an ordinary character on Linux.
        {"C:\\music", "C:\\music"},
        {"/data/AC\\DC", "/data"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(browser::parent(c.path), c.parent) << c.path;
}

TEST(Browser, IsDirAndHome) {
    TempDir dir;
    touch(dir.file("f"));
    EXPECT_TRUE(browser::is_dir(dir.path()));
    EXPECT_FALSE(browser::is_dir(dir.file("f")));
    EXPECT_FALSE(browser::is_dir(dir.file("missing")));
    {
        // The braces end each guard before the next one starts, so every case begins from the
        // original HOME.
        ScopedEnv home("HOME", dir.path());
        EXPECT_EQ(browser::home_dir(), dir.path());
    }
    {
        ScopedEnv home("HOME", std::string());
        EXPECT_EQ(browser::home_dir(), "/");
    }
    {
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(browser::home_dir(), "/");
    }
}

TEST(Browser, MusicDirFromUserDirsThenFallbacks) {
    TempDir home;
    ScopedEnv h("HOME", home.path());
    // Unset so that the lookup falls back to .config under the scratch home; a value from the
    // caller's environment would lead it elsewhere.
    ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    mkdir(home.file(".config").c_str(), 0700);
    // Each call truncates the file and closes it at the end of the statement, so music_dir() sees
    // just the latest text.
    auto user_dirs = [&](const std::string& text) {
        std::ofstream(home.file(".config/user-dirs.dirs")) << text;
    };

    // No file, no folders: home itself.
    EXPECT_EQ(browser::music_dir(), home.path());

    mkdir(home.file("Tunes").c_str(), 0700);
    user_dirs("# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
    EXPECT_EQ(browser::music_dir(), home.path() + "/Tunes");

    // A later line wins when the earlier one names a missing folder.
    user_dirs("XDG_MUSIC_DIR=\"$HOME/Gone\"\nXDG_MUSIC_DIR=" + home.file("Tunes") + "\n");
    // The second line also shows that an absolute path without quotes is accepted.
    EXPECT_EQ(browser::music_dir(), home.path() + "/Tunes");

    // Missing folder and no other line: Musik, then Music, then home.
    user_dirs("XDG_MUSIC_DIR=\"$HOME/Gone\"\n");
    mkdir(home.file("Music").c_str(), 0700);
    EXPECT_EQ(browser::music_dir(), home.path() + "/Music");
    // Made after Music has already been found, so both folders exist now and the result shows
    // which one is preferred.
    mkdir(home.file("Musik").c_str(), 0700);
    EXPECT_EQ(browser::music_dir(), home.path() + "/Musik");

    // XDG_CONFIG_HOME replaces ~/.config.
    TempDir config;
    // The file under .config still names the missing folder, so reading that one would give Musik.
    // Getting Tunes proves the new location is used, with $HOME still meaning the scratch home.
    std::ofstream(config.file("user-dirs.dirs")) << "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n";
    ScopedEnv xc("XDG_CONFIG_HOME", config.path());
    EXPECT_EQ(browser::music_dir(), home.path() + "/Tunes");
}
