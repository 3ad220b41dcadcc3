// Runtime dispatch for the hot loops.
//
// A function marked IPB_HOT is compiled twice, for plain x86-64 and for the x86-64-v3 level
// (AVX2, FMA, BMI2), and the loader picks the clone that the processor runs. The default build
// so runs on any x86-64 machine. The clone is chosen by instruction-set level, not by processor
// model: an "arch=haswell" clone would be picked on Haswell processors only (its resolver asks
// whether the processor *is* a Haswell), leaving every later or AMD processor on the plain one.
// Floating-point contraction is off for the whole project, so the AVX2 clone never turns a
// multiply and an add into one fused instruction: both clones perform the same roundings in the
// same order and return bit-identical results.
// Define IPB_NO_CLONES to build a single plain clone.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(IPB_NO_CLONES)
#define IPB_HOT __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define IPB_HOT
#endif
