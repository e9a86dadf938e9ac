// DESIGN: baseline build of the analysis's inner loops (any processor).
// Compiled with the project's default flags; the reference the other builds
// are tested against.
#include "tracks/analysis_kernels.h"

namespace analysis::detail {

const Kernels& baseline_kernels() {
    static const Kernels k = make_kernels("baseline");
    return k;
}

} // namespace analysis::detail
