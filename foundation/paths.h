// Where the program keeps its files and what kind of installation it runs in,
// answered from the environment on every call (nothing is cached).
// Thread safety: any thread, as long as nobody changes the environment at the
// same time. set_config_dir_for_selftest runs before other threads start.
#pragma once

#include <string>

namespace paths {

// The configuration folder, created (mode 0700) if missing; the self-test
// override is returned as it is, without creating it.
std::string config_dir();

// The cache folder, created if missing.
std::string cache_dir();

// Canonical path of the first existing demo-track folder, "" when none.
std::string demo_dir();

// The two demo tracks inside the demo folder: deck A's, then deck B's.
inline constexpr const char* kDemoTracks[2] = {"korvelin-demo-1.mp3", "korvelin-demo-2.mp3"};

// Replaces the configuration folder for the self test ("" removes it).
void set_config_dir_for_selftest(const std::string& folder);

// "snap", "flatpak", "appimage" or "plain" (static text, never freed).
const char* package_kind();

// True for snap and flatpak.
bool is_sandboxed();

// Language code from KRVL_LANG, LANGUAGE, LC_ALL, LC_MESSAGES, LANG; "en".
std::string system_language();

// A path as shown to the user (unchanged on Linux).
std::string display(const std::string& path);

} // namespace paths
