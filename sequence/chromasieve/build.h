/* How the plug-in's routines are built: which are exported, and which hot
 * loops get copies for wider vector units, chosen once at load time from
 * what the processor offers. Every copy computes the same operations in
 * the same order; only how many values go at once differs. */
#ifndef CHROMASIEVE_BUILD_H
#define CHROMASIEVE_BUILD_H

#define CS_EXPORT __attribute__((visibility("default")))

#if defined(CS_BASELINE)
/* one copy for any x86-64, to test that path on any machine */
#define CS_HOT
#elif defined(CS_AVX2)
/* the AVX2 copy alone, to test it on machines that would pick AVX-512 */
#define CS_HOT __attribute__((target("avx2")))
#else
#define CS_HOT __attribute__((target_clones("avx512f", "avx2", "default")))
#endif

#endif
