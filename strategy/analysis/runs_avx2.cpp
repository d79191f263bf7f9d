// The estimate's runs for AVX2 processors (with the BMI1/2, LZCNT, POPCNT,
// FMA, F16C and MOVBE they all have); CMakeLists.txt gives the flags.
#define VELMORA_ISA_NAMESPACE avx2
#define VELMORA_ISA_RUNS runs_avx2
#include "analysis/runs_impl.hpp"
