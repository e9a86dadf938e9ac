// DESIGN: the --bpm tool. Placeholder until track loading exists: it reports
// every file as not loadable.
#include "app/tools.h"
#include "foundation/con.h"

int cmd_bpm(const std::vector<std::string>& files) {
    for (const auto& path : files) con::printf("ERROR %-40s %s\n", path.c_str(), "err.decode");
    return files.empty() ? 0 : 1;
}
