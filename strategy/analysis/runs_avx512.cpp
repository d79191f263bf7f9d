// The estimate's runs for AVX-512 processors (F, BW, CD, DQ, VL on top of
// the AVX2 level); CMakeLists.txt gives the flags.
#define VELMORA_ISA_NAMESPACE avx512
#define VELMORA_ISA_RUNS runs_avx512
#include "analysis/runs_impl.hpp"
