// The instruction-set level the including translation unit builds the kernels
// for. Each level's build wraps every kernel function in an inline namespace
// of that level: the linker keeps one copy of a same-named inline function
// across translation units, and it could otherwise hand the baseline path a
// copy built for AVX-512. Plain data (the generator state) stays outside, so
// that every level can share it. Pure C++.
#pragma once

#ifndef VELMORA_ISA_NAMESPACE
#define VELMORA_ISA_NAMESPACE baseline
#endif
