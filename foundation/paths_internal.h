// The last-resort configuration folder under a shared root, for the tests.
#pragma once

#include <string>

namespace paths {

// root + "/.Korvelin-" + uid when that is our own private directory (created
// when missing); otherwise a fresh private folder beside it.
std::string fallback_config_dir(const std::string& root);

} // namespace paths
