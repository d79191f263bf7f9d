// The estimate's runs with the module's own flags (SSE2 on x86-64).
#define VELMORA_ISA_NAMESPACE baseline
#define VELMORA_ISA_RUNS runs_baseline
#include "analysis/runs_impl.hpp"
