// DESIGN: the interactive program's start-up and shutdown, in a fixed order:
// environment and SDL hints, migration of the old configuration folder,
// settings, language and theme, the instance lock, the log, the banner and
// system lines, SDL's video (the end of the run when it finds no display),
// the engine, the interface, a pending crash report, the decks, then the
// window loop; afterwards the audio stops, SDL quits, the settings are saved
// once more and the log closes. Everything that changes the environment or
// SDL's hints happens before engine::start, because other threads read both
// afterwards. Main thread only.
#include <SDL.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_sdl_internal.h"
#include "crash/crash_handler.h"
#include "crash/product_info.h"
#include "engine/engine.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/settings.h"
#include "ui/i18n.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace shell {
namespace {

// The video driver puts no window on any screen: what SDL ends up with when
// it finds no display.
bool shows_nothing(const char* driver) {
    return driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0);
}

} // namespace

void prepare_environment() {
    // First: SDL would otherwise install its own SIGINT/SIGTERM handlers
    // when a subsystem starts.
    SDL_SetHint("SDL_NO_SIGNAL_HANDLERS", "1");
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    setenv("SDL_VIDEO_X11_WMCLASS", "korvelin", 0);
    SDL_SetHint("SDL_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR", "0");
    SDL_SetHint("SDL_VIDEO_ALLOW_SCREENSAVER", "1");
    SDL_SetHint("SDL_APP_NAME", "Korvelin");
    SDL_SetHint("SDL_AUDIO_DEVICE_APP_NAME", "Korvelin");
    SDL_SetHint("SDL_MOUSE_FOCUS_CLICKTHROUGH", "1");
    // The renderer's hint too, although the renderer is made later.
    SDL_SetHint("SDL_RENDER_SCALE_QUALITY", "1");
    // When it comes to SDL's software renderer, its frame goes to the window
    // as it is (X11 shared memory), not through a hidden GL renderer that
    // would upload the whole frame again on the main thread.
    SDL_SetHint("SDL_FRAMEBUFFER_ACCELERATION", "0");
}

bool start_video() {
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    const char* display = std::getenv("DISPLAY");
    if (!driver && display && *display) {
        setenv("SDL_VIDEODRIVER", "x11", 1);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            logger::warn(std::string("X11 not reachable (") + SDL_GetError() +
                         "), trying the SDL default");
            unsetenv("SDL_VIDEODRIVER");
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        }
    } else {
        SDL_InitSubSystem(SDL_INIT_VIDEO);
    }
    if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        logger::error(std::string("SDL_Init: ") + SDL_GetError());
        return false;
    }
    return true;
}

void migrate_config() {
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && *xdg)
        base = xdg;
    else if (home)
        base = std::string(home) + "/.config";
    else
        return;
    const std::string from = base + "/Korvelyn", to = base + "/Korvelin";
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0 || ::stat(to.c_str(), &st) == 0)
        return;
    if (::rename(from.c_str(), to.c_str()) != 0)
        logger::warn("Cannot move the old configuration folder " + from + " to " + to + ": " +
                     std::strerror(errno));
}

std::string instance_lock(const std::string& folder) {
    for (int n = 1; n <= 8; ++n) {
        const std::string path = folder + "/instance-" + std::to_string(n) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            break;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // Kept open: the lock lasts until the process ends.
        return n == 1 ? std::string(product::kName)
                      : std::string(product::kName) + "-" + std::to_string(n);
    }
    return std::string(product::kName) + "-x";
}

int run_interactive(const std::vector<std::string>& files) {
    prepare_environment();
    migrate_config();
    Settings record = settings::load();
    i18n::set_language(record.language);
    theme::set_dark(record.theme != "light");

    const std::string name = instance_lock(paths::config_dir());
    crash_handler::rotate_log(paths::config_dir() + "/" + name + ".log");
    logger::init(paths::config_dir(), name);
    crash_handler::set_log_path(logger::file_path());
    crash_handler::set_report_path(paths::config_dir() + "/crash_report.txt");
    std::string banner = std::string(product::kName) + " " + product::kVersion + " (Build " +
                         product::kBuild + ", " + paths::package_kind();
    if (const char* rev = std::getenv("SNAP_REVISION"))
        banner += std::string(" rev ") + rev;
    logger::info(banner + ")");
    crash_handler::record_system();

    // For this run only: the record keeps the user's own choice, so a later
    // save does not make the override permanent.
    std::string main_dev = record.main_dev;
    if (const char* dev = std::getenv("KRVL_MAIN_DEV"); dev && *dev)
        main_dev = dev;

    // SDL's video starts before the engine's control thread starts SDL's
    // audio: SDL's start-up is not safe against a second thread.
    const char* asked = std::getenv("SDL_VIDEODRIVER"); // before start_video sets it
    const bool driver_chosen = asked && *asked;         // SDL ignores an empty one too
    const bool video = start_video();
    if (video && !driver_chosen && shows_nothing(SDL_GetCurrentVideoDriver())) {
        // No display, and SDL fell back to a driver without a screen: the
        // program would run unseen at a full core until killed. Nothing that
        // needs stopping or saving has started yet.
        logger::error(std::string("No display found (DISPLAY and WAYLAND_DISPLAY lead to none; "
                                  "SDL's video driver would be ") +
                      SDL_GetCurrentVideoDriver() + ") - quitting");
        std::fputs("Korvelin: no display found - set DISPLAY (X11) or WAYLAND_DISPLAY (Wayland) "
                   "to a running display\n",
                   stderr);
        SDL_Quit();
        logger::shutdown();
        return 1;
    }
    engine::start(main_dev, static_cast<engine::CueMode>(record.cue_mode), record.cue_dev);
    ui::init(&record);

    std::string report;
    if (crash_handler::pending_report(&report)) {
        logger::warn("Crash report from the last run found: " + crash_handler::report_path());
        ui::set_crash_report(report);
    }
    if (files.empty()) {
        ui::restore_session();
    } else {
        ui::load_deck(0, files[0]);
        if (files.size() > 1)
            ui::load_deck(1, files[1]);
    }

    const int rc = video ? run_gui(&record) : 1;

    engine::stop_audio();
    // Only now: the control thread that owned SDL's audio has been joined.
    SDL_Quit();
    settings::save(record);
    logger::info("Quit");
    logger::shutdown();
    return rc;
}

} // namespace shell
