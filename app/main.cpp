// Entry point of Korvelin. For now it knows only the version line; the
// command-line tools and the interactive program arrive on top of it.
#include <cstring>

#include "foundation/con.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            con::print("Korvelin 1.0.4 (Build 1106)\n");
            return 0;
        }
    }
    return 0;
}
