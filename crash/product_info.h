// The product's fixed values: name, version, build, support mail address and
// web addresses. Every place that shows or sends one of them reads it here.
#pragma once

namespace product {

inline constexpr const char* kName = "Korvelin";
inline constexpr const char* kBinaryName = "korvelin";
inline constexpr const char* kVersion = "1.0.4";
inline constexpr const char* kBuild = "1106";

// Recipient of crash-report mails and of the about page's bug-report link.
inline constexpr const char* kSupportEmail = "support@korvelin.example.com";

inline constexpr const char* kWebPage = "https://korvelin.example.org/";
inline constexpr const char* kLinuxDownloads = "https://korvelin.example.org/download#linux";
inline constexpr const char* kFreeSongs = "https://music.korvelin.example.org/free-songs";

} // namespace product
