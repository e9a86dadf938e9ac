// Per-user folders, package kind and language, driven by the environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "foundation/paths_internal.h"
#include "support/foundation_fs.h"

using foundation_fs::exists;
using foundation_fs::TempDir;

namespace {

// The fixture and set() unset exactly these names, so a variable a case relies on must be listed
// here; otherwise a value from the caller's shell would leak into results, or one case's value
// would stay for the next.
const char* const kVars[] = {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME", "KRVL_LANG", "LANGUAGE",
                             "LC_ALL",          "LC_MESSAGES",    "LANG", "SNAP",      "SNAP_NAME",
                             "FLATPAK_ID",      "APPDIR"};

// Saves the variables this file touches, clears them, restores them after.
class PathsEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : kVars) {
            const char* old = std::getenv(v);
            // Variables that were unset stay out of the map, so TearDown leaves them unset, while
            // one that was set but empty comes back empty. The copy into a string comes before
            // unsetenv, which may invalidate the pointer from getenv.
            if (old)
                saved_[v] = old;
            unsetenv(v);
        }
    }
    void TearDown() override {
        // Clear first: a variable that only the test had set is not in saved_, and restoring alone
        // would leave it behind.
        for (const char* v : kVars)
            unsetenv(v);
        for (auto& [k, v] : saved_)
            setenv(k.c_str(), v.c_str(), 1);
        // The override is process-wide; the empty string drops it, so it cannot reach a later
        // test.
        paths::set_config_dir_for_selftest("");
    }
    // Replaces the whole set rather than adding to it: whatever vars does not name ends up unset,
    // so set({}) gives an empty environment and cases do not build on each other.
    void set(std::map<std::string, std::string> vars) {
        for (const char* v : kVars)
            unsetenv(v);
        for (auto& [k, v] : vars)
            setenv(k.c_str(), v.c_str(), 1);
    }
    std::map<std::string, std::string> saved_;
};

// lstat reports a symlink's own mode instead of its target's. The mask keeps the setuid, setgid
// and sticky bits, so a comparison with 0700 also fails on those.
mode_t mode_of(const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace

TEST_F(PathsEnv, ConfigAndCacheFolders) {
    TempDir t;
    std::string xdg = t.path + "/xdg", home = t.path + "/home";
    struct Case {
        std::map<std::string, std::string> env;
        std::string config, cache;
    } cases[] = {
        {{{"XDG_CONFIG_HOME", xdg + "/c"}, {"XDG_CACHE_HOME", xdg + "/k"}, {"HOME", home}},
         xdg + "/c/Korvelin",
         xdg + "/k/Korvelin"},
        // An empty variable counts as unset.
        {{{"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"HOME", home}},
         home + "/.config/Korvelin",
         home + "/.cache/Korvelin"},
    };
    // Nothing here has made xdg or home, so these calls must also create the missing parents, such
    // as home and home/.config.
    for (const Case& c : cases) {
        set(c.env);
        EXPECT_EQ(paths::config_dir(), c.config);
        EXPECT_EQ(paths::cache_dir(), c.cache);
        EXPECT_EQ(mode_of(c.config), 0700u) << c.config;
        EXPECT_EQ(mode_of(c.cache), 0700u) << c.cache;
    }
    // A folder removed while running is made again at the next call.
    foundation_fs::remove_tree(home + "/.config/Korvelin");
    EXPECT_EQ(paths::config_dir(), home + "/.config/Korvelin");
    EXPECT_TRUE(exists(home + "/.config/Korvelin"));

    // Without HOME the cache folder is relative to the working folder.
    set({});
    // The working folder belongs to the whole process, so it is remembered and put back after the
    // relative folder has been made inside the temporary one.
    char old_cwd[4096];
    ASSERT_TRUE(getcwd(old_cwd, sizeof old_cwd));
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    EXPECT_EQ(paths::cache_dir(), ".Korvelin-cache");
    EXPECT_TRUE(exists(t.path + "/.Korvelin-cache"));
    ASSERT_EQ(chdir(old_cwd), 0);
}

TEST_F(PathsEnv, SelfTestOverride) {
    TempDir t;
    set({{"HOME", t.path}});
    std::string over = t.path + "/scratch";
    paths::set_config_dir_for_selftest(over);
    EXPECT_EQ(paths::config_dir(), over);
    EXPECT_FALSE(exists(over)) << "the override is not created";
    // The cache follows the override but, unlike config_dir(), is created, along with the scratch
    // folder above it that did not exist a moment ago.
    EXPECT_EQ(paths::cache_dir(), over + "/cache");
    EXPECT_TRUE(exists(over + "/cache"));
    paths::set_config_dir_for_selftest("");
    EXPECT_EQ(paths::config_dir(), t.path + "/.config/Korvelin");
}

// The shared-/tmp fallback folder is used only when it is ours and private.
TEST_F(PathsEnv, FallbackFolderMustBePrivate) {
    TempDir t;
    std::string own = t.path + "/.Korvelin-" + std::to_string(getuid());

    std::string first = paths::fallback_config_dir(t.path);
    EXPECT_EQ(first, own);
    EXPECT_EQ(mode_of(own), 0700u);
    EXPECT_EQ(paths::fallback_config_dir(t.path), own) << "reused while it stays private";

    // Expects the call to turn down own and return another folder whose name starts with own plus
    // "-". lstat makes sure the result is a real directory and not a link to one.
    auto expect_fresh = [&](const char* why) {
        std::string got = paths::fallback_config_dir(t.path);
        EXPECT_NE(got, own) << why;
        EXPECT_EQ(got.rfind(own + "-", 0), 0u) << got;
        struct stat st {};
        ASSERT_EQ(lstat(got.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, getuid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    };

    // The owner is still right here, so the mode alone must cause the refusal.
    ASSERT_EQ(chmod(own.c_str(), 0755), 0);
    expect_fresh("wrong mode");

    ASSERT_EQ(rmdir(own.c_str()), 0);
    // The link's target is itself a 0700 folder of this user, so a check that followed the link
    // would accept it. Only looking at the link itself tells them apart.
    std::string elsewhere = t.path + "/planted";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), own.c_str()), 0);
    expect_fresh("symlink");

    if (getuid() == 0) { // only root can hand a folder to another user
        // At this point own is the symlink from the step above, hence unlink and not rmdir.
        ASSERT_EQ(unlink(own.c_str()), 0);
        ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
        ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
        expect_fresh("other owner");
    }
}

TEST_F(PathsEnv, SystemLanguage) {
    // KRVL_LANG goes before the locale variables, and with nothing usable the answer is "en".
    // Empty values, "C" and "POSIX" name no language, so in the last row the search passes
    // LANGUAGE and LC_ALL and ends at LC_MESSAGES. The value is cut at the first ':', '.' or '@':
    // "de_DE.UTF-8@euro" gives "de_DE".
    struct Case {
        std::map<std::string, std::string> env;
        const char* want;
    } cases[] = {
        {{}, "en"},
        {{{"LANG", "C.UTF-8"}}, "en"},
        {{{"LANG", "POSIX"}}, "en"},
        {{{"LANGUAGE", "de:en"}}, "de"},
        {{{"LANG", "de_DE.UTF-8@euro"}}, "de_DE"},
        {{{"LANG", "sr_RS@latin"}}, "sr_RS"},
        {{{"LANG", "pt_BR.UTF-8"}}, "pt_BR"},
        {{{"KRVL_LANG", "x"}, {"LANG", "fr_FR.UTF-8"}}, "fr_FR"}, // one letter is skipped
        {{{"KRVL_LANG", "ja"}, {"LANGUAGE", "de"}, {"LC_ALL", "fr"}, {"LANG", "it"}}, "ja"},
        {{{"LANGUAGE", ""}, {"LC_ALL", "C"}, {"LC_MESSAGES", "nl_NL"}}, "nl_NL"},
    };
    for (const Case& c : cases) {
        set(c.env);
        EXPECT_EQ(paths::system_language(), c.want);
    }
}

TEST_F(PathsEnv, PackageKind) {
    // When several variables are set, SNAP goes before FLATPAK_ID and FLATPAK_ID before APPDIR. An
    // empty SNAP does not count. An AppImage is recognised as a package but is not sandboxed.
    struct Case {
        std::map<std::string, std::string> env;
        const char* kind;
        bool sandboxed;
    } cases[] = {
        {{}, "plain", false},
        {{{"SNAP", "/snap/k/1"}, {"FLATPAK_ID", "org.k"}}, "snap", true},
        {{{"FLATPAK_ID", "org.k"}, {"APPDIR", "/a"}}, "flatpak", true},
        {{{"APPDIR", "/a"}}, "appimage", false},
        {{{"SNAP", ""}, {"APPDIR", "/a"}}, "appimage", false},
    };
    for (const Case& c : cases) {
        set(c.env);
        EXPECT_STREQ(paths::package_kind(), c.kind);
        EXPECT_EQ(paths::is_sandboxed(), c.sandboxed);
    }
}

TEST_F(PathsEnv, DemoFolder) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminating zero, so the length has to come from n.
    std::string exe_dir(exe, static_cast<size_t>(n));
    exe_dir.resize(exe_dir.rfind('/'));
    // Whether a demo folder lies near the test program depends on the build tree, so the empty
    // answer is checked only when none of these three places exists.
    bool beside_exe = exists(exe_dir + "/../share/korvelin/demo") ||
                      exists(exe_dir + "/../assets/demo") || exists(exe_dir + "/assets/demo");
    if (!beside_exe) {
        EXPECT_EQ(paths::demo_dir(), "");
    }

    // A snap's own folder wins and comes back in canonical form.
    TempDir t;
    std::string real = t.path + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), (t.path + "/link").c_str()), 0);
    std::string demo = real + "/usr/share/korvelin/demo";
    // mkdir -p makes the four levels below real in one go.
    ASSERT_EQ(system(("mkdir -p '" + demo + "'").c_str()), 0);
    set({{"SNAP", t.path + "/link"}});
    // The expected value goes through realpath too, because the temporary folder's own path may
    // contain links. The result must name real, not link.
    char canon[4096];
    ASSERT_TRUE(realpath(demo.c_str(), canon));
    EXPECT_EQ(paths::demo_dir(), canon);
}

TEST(Paths, DisplayIsUnchanged) {
    EXPECT_EQ(paths::display("/home/dj/Müsik/a b.mp3"), "/home/dj/Müsik/a b.mp3");
}
