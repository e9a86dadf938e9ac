// The run and test commands as a new user meets them: every package looks
// missing, and a stand-in package manager first on PATH records what it is
// asked to install and installs nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/foundation_fs.h"
#include "support/run_program.h"

using foundation_fs::exists;
using foundation_fs::read_file;
using foundation_fs::write_file;
using testsupport::run_program;
using testsupport::RunResult;

namespace {

const std::string kSource = KRVL_TEST_SOURCE_DIR;

// Only the tests and benchmarks use these; a user who only wants to mix
// must not get them.
// clang-format off
const char* const kTestOnly[] = {
    "libgtest-dev", "libgmock-dev", "googletest", "libbenchmark-dev",
    "locales",
    "xvfb", "xauth", "dbus-x11", "python3-gi",
    "xdotool", "x11-utils", "x11-apps",
    "sox", "libsox-fmt-mp3", "ffmpeg", "aubio-tools",
    "pulseaudio", "pulseaudio-utils",
};
// clang-format on

// Configuring, compiling and showing every interface language need these
// besides the libraries the build looks up with pkg-config.
// clang-format off
const char* const kRunNeeds[] = {
    "build-essential", "g++", "cmake", "pkg-config",
    "fonts-dejavu-core", "fonts-noto-core", "fonts-noto-cjk",
};
// clang-format on

std::string find_on_path(const std::string& name) {
    const char* p = std::getenv("PATH");
    std::stringstream dirs(p ? p : "");
    for (std::string d; std::getline(dirs, d, ':');) {
        const std::string f = d + "/" + name;
        if (!d.empty() && ::access(f.c_str(), X_OK) == 0)
            return f;
    }
    return "";
}

void write_script(const std::string& path, const std::string& body) {
    write_file(path, body);
    ::chmod(path.c_str(), 0755);
}

std::string first_line(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

// The pkg-config modules the program's build requires, as cmake/Deps.cmake
// names them: those of every pkg_check_modules call with REQUIRED among its
// options, wherever it stands, without a version ("libpulse>=15").
std::vector<std::string> required_modules() {
    const std::string deps = read_file(kSource + "/cmake/Deps.cmake");
    const std::regex call(R"(pkg_check_modules\(\s*\w+\s+([^)]*)\))");
    const std::regex option("[A-Z_]+");
    std::vector<std::string> mods;
    for (std::sregex_iterator it(deps.begin(), deps.end(), call), end; it != end; ++it) {
        std::stringstream words((*it)[1].str());
        std::vector<std::string> found;
        bool required = false;
        for (std::string w; words >> w;) {
            if (std::regex_match(w, option))
                required = required || w == "REQUIRED";
            else
                found.push_back(w.substr(0, w.find_first_of("<>=")));
        }
        if (required)
            mods.insert(mods.end(), found.begin(), found.end());
    }
    return mods;
}

// The Debian package that ships a pkg-config module's .pc file, or "".
std::string package_of_module(const std::string& mod) {
    RunResult dir = run_program("/usr/bin/env", {"pkg-config", "--variable=pcfiledir", mod});
    if (dir.exit_code != 0)
        return "";
    RunResult owner =
        run_program("/usr/bin/env", {"dpkg", "-S", first_line(dir.out) + "/" + mod + ".pc"});
    if (owner.exit_code != 0)
        return "";
    const std::string line = first_line(owner.out); // "libsdl2-dev:amd64: /usr/lib/..."
    return line.substr(0, line.find(':'));
}

class StandInApt : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path.empty());
        bin_ = dir_.path + "/bin";
        ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
        log_ = dir_.path + "/apt-get.log";
        sudo_log_ = dir_.path + "/sudo.log";
        const char* path = std::getenv("PATH");
        path_ = bin_ + ":" + (path ? path : "/usr/bin:/bin");
        set_apt_fails("");
        set_sudo(true);
        set_all_installed(false);
    }

    // The stand-in apt-get records every call; with `verb` ("update",
    // "install") it fails that call as apt-get does, message on stderr.
    void set_apt_fails(const std::string& verb) {
        std::string body = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_ + "'\n";
        if (!verb.empty())
            body += "if [ \"$1\" = " + verb + " ]; then\n  echo 'E: " + verb +
                    " failed in the stand-in' >&2\n  exit 100\nfi\n";
        write_script(bin_ + "/apt-get", body);
    }

    void set_sudo(bool present) {
        if (present)
            write_script(bin_ + "/sudo",
                         "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + sudo_log_ + "'\nexec \"$@\"\n");
        else
            ::unlink((bin_ + "/sudo").c_str());
    }

    void set_all_installed(bool installed) {
        write_script(bin_ + "/dpkg-query",
                     installed ? "#!/bin/sh\nprintf 'install ok installed'\n"
                               : "#!/bin/sh\necho \"dpkg-query: no packages found matching "
                                 "$*\" >&2\nexit 1\n");
    }

    // Every package looks installed but those in `missing`.
    void set_missing(const std::set<std::string>& missing) {
        std::string pattern;
        for (const std::string& p : missing)
            pattern += (pattern.empty() ? "" : "|") + p;
        // The package is the last argument.
        const std::string body =
            "#!/bin/sh\nfor p; do :; done\ncase \"$p\" in\n  " + pattern +
            ") echo \"dpkg-query: no packages found matching $p\" >&2; exit 1 ;;\n"
            "esac\nprintf 'install ok installed'\n";
        write_script(bin_ + "/dpkg-query", body);
    }

    // From here on the script finds only the stand-ins and the few system
    // tools it needs, so no real sudo or apt-get, and `id -u` answers `uid`.
    void run_as(const std::string& uid) {
        write_script(bin_ + "/id", "#!/bin/sh\necho " + uid + "\n");
        const std::string tools = dir_.path + "/tools";
        if (!exists(tools)) {
            ASSERT_EQ(::mkdir(tools.c_str(), 0755), 0);
            for (const char* t : {"grep"}) {
                const std::string real = find_on_path(t);
                ASSERT_FALSE(real.empty()) << t;
                ASSERT_EQ(::symlink(real.c_str(), (tools + "/" + t).c_str()), 0) << t;
            }
        }
        path_ = bin_ + ":" + tools;
    }

    RunResult run_script(const std::string& script, const std::vector<std::string>& args,
                         std::vector<std::string> env = {}) const {
        std::vector<std::string> argv = {kSource + "/scripts/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        env.push_back("PATH=" + path_);
        return run_program("/bin/bash", argv, env);
    }

    bool apt_called() const { return exists(log_); }
    void forget_asked() const {
        ::unlink(log_.c_str());
        ::unlink(sudo_log_.c_str());
    }

    // Every package named in an "apt-get install" call so far.
    std::set<std::string> asked() const {
        std::set<std::string> pkgs;
        std::stringstream lines(read_file(log_));
        for (std::string line; std::getline(lines, line);) {
            std::stringstream words(line);
            std::string w;
            if (!(words >> w) || w != "install")
                continue;
            while (words >> w)
                if (w[0] != '-')
                    pkgs.insert(w);
        }
        return pkgs;
    }

    // What a first "run" asks for: the run list.
    std::set<std::string> run_list() const {
        RunResult r = run_script("install-deps.sh", {"run"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::set<std::string> pkgs = asked();
        forget_asked();
        return pkgs;
    }

    foundation_fs::TempDir dir_;
    std::string bin_;
    std::string log_;
    std::string sudo_log_;
    std::string path_;
};

// The lines of `err` that the script wrote itself, not the stand-in apt-get.
std::vector<std::string> own_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::stringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("E: ", 0) != 0)
            lines.push_back(line);
    return lines;
}

// The words of `line` that are packages of `pkgs`.
std::set<std::string> packages_named(const std::string& line, const std::set<std::string>& pkgs) {
    std::set<std::string> named;
    const std::regex word(R"([a-z0-9][a-z0-9.+-]*)");
    for (std::sregex_iterator it(line.begin(), line.end(), word), end; it != end; ++it)
        if (pkgs.count(it->str()))
            named.insert(it->str());
    return named;
}

} // namespace

TEST_F(StandInApt, RunInstallAsksOnlyForWhatBuildingAndRunningNeed) {
    RunResult r = run_script("install-deps.sh", {"run"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::set<std::string> pkgs = asked();
    for (const char* p : kTestOnly)
        EXPECT_EQ(pkgs.count(p), 0u) << p << " is only for tests and benchmarks";
    for (const char* p : kRunNeeds)
        EXPECT_EQ(pkgs.count(p), 1u) << p << " is needed to build or run the program";

    const std::vector<std::string> mods = required_modules();
    ASSERT_FALSE(mods.empty()) << "no pkg-config modules found in cmake/Deps.cmake";
    for (const std::string& m : mods) {
        const std::string pkg = package_of_module(m);
        ASSERT_FALSE(pkg.empty()) << "no Debian package found that ships " << m << ".pc";
        EXPECT_EQ(pkgs.count(pkg), 1u) << "the build needs " << m << " from " << pkg;
    }
}

TEST_F(StandInApt, TestInstallAsksForTheTestToolsToo) {
    ASSERT_EQ(run_script("install-deps.sh", {"run"}).exit_code, 0);
    const std::set<std::string> run_pkgs = asked();
    // No argument is the test purpose: callers from before the split meant everything.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"test"}, {}}) {
        SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
        forget_asked();
        RunResult r = run_script("install-deps.sh", args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::set<std::string> pkgs = asked();
        for (const std::string& p : run_pkgs)
            EXPECT_EQ(pkgs.count(p), 1u) << p;
        for (const char* p : kTestOnly)
            EXPECT_EQ(pkgs.count(p), 1u) << p;
    }
}

TEST_F(StandInApt, SecondRunAsksForNothingAndUnknownPurposeIsRefused) {
    set_all_installed(true);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"run"}, {"test"}, {}}) {
        RunResult r = run_script("install-deps.sh", args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(apt_called()) << (args.empty() ? "no argument" : args[0]);
    }

    set_all_installed(false);
    RunResult r = run_script("install-deps.sh", {"everything"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    EXPECT_FALSE(apt_called());
}

// The run command for real up to the compile: install step against the
// stand-in, the real configure into a scratch folder, then a stand-in build
// step that leaves a stand-in program, so the start is observed too. What the
// build would make is read from the configured code model.
TEST_F(StandInApt, RunCommandConfiguresOnlyTheProgramAndStartsIt) {
    const std::string cmake = find_on_path("cmake");
    ASSERT_FALSE(cmake.empty());
    const std::string out = dir_.path + "/run";
    const std::string build_log = dir_.path + "/build.log";
    std::string stand_in = R"(#!/bin/sh
if [ "$1" = --build ]; then
  printf '%s\n' "$*" >> '@BUILD_LOG@'
  printf '#!/bin/sh\nprintf started\nprintf " [%%s]" "$@"\necho\n' > "$2/korvelin"
  chmod +x "$2/korvelin"
  exit 0
fi
exec '@REAL_CMAKE@' "$@"
)";
    stand_in.replace(stand_in.find("@REAL_CMAKE@"), 12, cmake);
    stand_in.replace(stand_in.find("@BUILD_LOG@"), 11, build_log);
    write_script(bin_ + "/cmake", stand_in);
    std::filesystem::create_directories(out + "/.cmake/api/v1/query");
    write_file(out + "/.cmake/api/v1/query/codemodel-v2", "");

    RunResult r = run_script("run.sh", {"--version", "deck a.mp3"}, {"KRVL_RUN_BUILD_DIR=" + out});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nstarted [--version] [deck a.mp3]\n"), std::string::npos)
        << "the program in the run folder starts with the arguments as given:\n"
        << r.out;
    const std::set<std::string> pkgs = asked();
    EXPECT_FALSE(pkgs.empty()) << "the run command installs what is missing";
    for (const char* p : kTestOnly)
        EXPECT_EQ(pkgs.count(p), 0u) << p;
    EXPECT_EQ(first_line(read_file(build_log)).rfind("--build " + out, 0), 0u)
        << read_file(build_log);

    std::string model;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(out + "/.cmake/api/v1/reply", ec))
        if (e.path().filename().string().rfind("codemodel-v2-", 0) == 0)
            model = read_file(e.path().string());
    ASSERT_FALSE(model.empty()) << "configure wrote no code model";
    std::set<std::string> targets;
    const std::regex name_re(R"re("name"\s*:\s*"([^"]+)")re");
    for (std::sregex_iterator it(model.begin(), model.end(), name_re), end; it != end; ++it)
        targets.insert((*it)[1].str());
    EXPECT_EQ(targets.count("korvelin"), 1u);
    EXPECT_EQ(targets.count("korvelin_demo"), 1u) << "the demo tracks go beside the program";
    for (const std::string& t : targets) {
        EXPECT_NE(t.rfind("test_", 0), 0u) << t;
        EXPECT_NE(t.rfind("bench_", 0), 0u) << t;
        EXPECT_NE(t, "krvl_testsupport");
    }
    EXPECT_TRUE(exists(out + "/THIRD_PARTY_LICENSES.txt"))
        << "the licences page reads the texts beside the program";
}

// Who runs apt-get: root itself (a container has no sudo), a user through
// sudo, and a user without sudo is told what to run as root instead.
TEST_F(StandInApt, InstallsAsRootOrThroughSudoOrSaysWhatToRunAsRoot) {
    const std::set<std::string> run_pkgs = run_list();
    ASSERT_FALSE(run_pkgs.empty());
    enum Expect { kDirect, kThroughSudo, kTellsRoot };
    struct Case {
        const char* name;
        const char* uid;
        bool sudo;
        Expect expect;
    };
    // clang-format off
    const Case cases[] = {
        {"root, no sudo",   "0",    false, kDirect},
        {"user with sudo",  "1000", true,  kThroughSudo},
        {"user, no sudo",   "1000", false, kTellsRoot},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(run_as(c.uid));
        set_sudo(c.sudo);
        forget_asked();
        RunResult r = run_script("install-deps.sh", {"run"});
        if (c.expect == kTellsRoot) {
            EXPECT_NE(r.exit_code, 0);
            EXPECT_FALSE(apt_called()) << read_file(log_);
            EXPECT_EQ(r.out, "");
            ASSERT_EQ(own_lines(r.err).size(), 1u) << r.err;
            const std::size_t cmd = r.err.find("apt-get install ");
            ASSERT_NE(cmd, std::string::npos) << r.err;
            std::set<std::string> told;
            std::stringstream words(r.err.substr(cmd + 16));
            for (std::string w; words >> w;)
                if (w[0] != '-')
                    told.insert(w);
            EXPECT_EQ(told, run_pkgs) << r.err;
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(asked(), run_pkgs);
        if (c.expect == kDirect) {
            EXPECT_FALSE(exists(sudo_log_)) << read_file(sudo_log_);
        } else {
            const std::string via = read_file(sudo_log_);
            EXPECT_NE(via.find("apt-get install "), std::string::npos) << via;
        }
    }
}

// A fresh install still lists its installation disc, so the update fails;
// the other sources' lists still hold every package.
TEST_F(StandInApt, FailedUpdateWarnsAndStillInstalls) {
    const std::set<std::string> run_pkgs = run_list();
    set_apt_fails("update");
    RunResult r = run_script("install-deps.sh", {"run"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(asked(), run_pkgs) << r.err;
    const std::vector<std::string> warning = own_lines(r.err);
    ASSERT_EQ(warning.size(), 1u) << r.err;
    EXPECT_NE(warning[0].find("update"), std::string::npos) << warning[0];
}

TEST_F(StandInApt, FailedInstallNamesThePackagesStillMissing) {
    const std::set<std::string> run_pkgs = run_list();
    const std::set<std::string> missing = {"libpulse-dev", "fonts-noto-cjk"};
    for (const std::string& p : missing)
        ASSERT_EQ(run_pkgs.count(p), 1u) << p;
    set_missing(missing);
    set_apt_fails("install");
    RunResult r = run_script("install-deps.sh", {"run"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(asked(), missing) << "only what is missing is asked for";
    const std::vector<std::string> said = own_lines(r.err);
    ASSERT_EQ(said.size(), 1u) << r.err;
    EXPECT_EQ(packages_named(said[0], run_pkgs), missing) << said[0];
}
