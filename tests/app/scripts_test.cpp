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
// names them.
std::vector<std::string> required_modules() {
    const std::string deps = read_file(kSource + "/cmake/Deps.cmake");
    const std::regex call(R"(pkg_check_modules\(\s*\w+\s+REQUIRED\s+IMPORTED_TARGET\s+([^)]*)\))");
    std::vector<std::string> mods;
    for (std::sregex_iterator it(deps.begin(), deps.end(), call), end; it != end; ++it) {
        std::stringstream words((*it)[1].str());
        for (std::string w; words >> w;)
            mods.push_back(w);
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
        write_script(bin_ + "/apt-get", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_ + "'\n");
        write_script(bin_ + "/sudo", "#!/bin/sh\nexec \"$@\"\n");
        set_all_installed(false);
    }

    void set_all_installed(bool installed) {
        write_script(bin_ + "/dpkg-query",
                     installed ? "#!/bin/sh\nprintf 'install ok installed'\n"
                               : "#!/bin/sh\necho \"dpkg-query: no packages found matching "
                                 "$*\" >&2\nexit 1\n");
    }

    RunResult run_script(const std::string& script, const std::vector<std::string>& args,
                         std::vector<std::string> env = {}) const {
        std::vector<std::string> argv = {kSource + "/scripts/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        const char* path = std::getenv("PATH");
        env.push_back("PATH=" + bin_ + ":" + (path ? path : "/usr/bin:/bin"));
        return run_program("/bin/bash", argv, env);
    }

    bool apt_called() const { return exists(log_); }
    void forget_asked() const { ::unlink(log_.c_str()); }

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

    foundation_fs::TempDir dir_;
    std::string bin_;
    std::string log_;
};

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
