// The vector kernels alone (no LAPACK, no Armadillo), for a machine the
// whole core is not built for: aarch64 under qemu, say. Prints the path and
// "N passed, N failed" last; exits non-zero on any failure.
#include "kernels.h"

#include <cstdio>
#include <string>

int main() {
  int passed = 0, failed = 0;
  std::printf("kernels on %s\n", velmora::simd::name(velmora::simd::resolve(velmora::simd::Path::automatic)));
  kernel_bits::test([&](bool ok, const std::string& what) {
    if (ok) {
      ++passed;
    } else {
      ++failed;
      std::printf("FAILED: %s\n", what.c_str());
    }
  });
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
