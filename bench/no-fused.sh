#!/bin/sh
# Compiles the distance entries (src/entries-distances.cpp, which pulls in
# the core's product, residual and Householder kernels) under R's own flags and under -O3 -march=native
# -ffp-contract=fast, and lists every function of the kernels that contains
# a fused multiply-add: there must be none, or their products would not be
# the reference bits. Needs objdump;
# run from the checkout with R_LIBS naming a library that has Rcpp and
# RcppArmadillo. Exits non-zero if a fused instruction is found.
set -eu
R=${R:-R}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
include() { Rscript -e "cat(system.file('include', package = '$1'))"; }
cxx=$("$R" CMD config CXX)
common="-I$("$R" RHOME)/include -I$("$R" RHOME)/../../include/R -I/usr/share/R/include -DNDEBUG \
  -Iinst/include -std=gnu++17 -DARMA_32BIT_WORD=1 -DARMA_PRINT_EXCEPTIONS -I$(include Rcpp) -I$(include RcppArmadillo) -fpic"
status=0
for flags in "$("$R" CMD config CXXFLAGS)" "-O3 -march=native -ffp-contract=fast"; do
  # shellcheck disable=SC2086
  $cxx $common $flags -c src/entries-distances.cpp -o "$dir/core.o"
  tiles=$(objdump -d --no-show-raw-insn -C "$dir/core.o" | grep -c '::tile<.*>(.*)>:$' || true)
  fused=$(objdump -d --no-show-raw-insn -C "$dir/core.o" | awk '
    /^[0-9a-f]+ <.*>:$/ { fn = $0 }
    /vfn?m(add|sub)[0-9]/ && fn ~ /velmora::(simd|product|residual|householder)::/ { print fn }' | sort -u)
  echo "flags: $flags"
  echo "  tile functions: $tiles"
  if [ -n "$fused" ]; then
    echo "  fused multiply-adds in:"
    echo "$fused" | sed 's/^/    /'
    status=1
  else
    echo "  no fused multiply-add in the product, residual and Householder kernels"
  fi
done
exit $status
