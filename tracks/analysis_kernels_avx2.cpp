// DESIGN: AVX2 build of the analysis's inner loops. tracks/CMakeLists.txt
// compiles this file with -mavx2 and without fused multiply-adds, so it
// computes bit for bit what the baseline computes. Only called after the
// processor was found to support AVX2.
#include "tracks/analysis_kernels.h"

namespace analysis::detail {

const Kernels* avx2_kernels() {
#if defined(__AVX2__)
    static const Kernels k = make_kernels("avx2");
    return &k;
#else
    return nullptr;
#endif
}

} // namespace analysis::detail
