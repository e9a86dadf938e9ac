// DESIGN: FMA build of the analysis's inner loops (AVX with fused
// multiply-adds, for processors with FMA but without AVX2). tracks/
// CMakeLists.txt compiles this file with -mavx -mfma. Only called after the
// processor was found to support FMA.
#include "tracks/analysis_kernels.h"

namespace analysis::detail {

const Kernels* fma_kernels() {
#if defined(__FMA__)
    static const Kernels k = make_kernels("fma");
    return &k;
#else
    return nullptr;
#endif
}

} // namespace analysis::detail
