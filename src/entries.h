// The .Call entry points, in the order of the routine table (init.cpp);
// declared once here so that each definition is checked against it.
#ifndef VELMORA_ENTRIES_H
#define VELMORA_ENTRIES_H

#include <Rinternals.h>

extern "C" {
// Takes X, then Y, and converts Y first, so when both are bad the error raised is the one for Y.
SEXP _Velmora_cpp_prangles(SEXP, SEXP);
SEXP _Velmora_cpp_pairdist(SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_pdist(SEXP, SEXP);
SEXP _Velmora_cpp_pdist2(SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_metrics();
SEXP _Velmora_cpp_angles(SEXP, SEXP, SEXP);
// The three result parts are shielded one by one, since R's collector may run at the next
// allocation.
SEXP _Velmora_cpp_vectors(SEXP, SEXP);
SEXP _Velmora_cpp_distance(SEXP, SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_cores();
SEXP _Velmora_cpp_within(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_between(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_paired(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_log(SEXP, SEXP);
SEXP _Velmora_cpp_exp(SEXP, SEXP);
SEXP _Velmora_cpp_geodesic(SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_mean(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_knn(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_knn_clear(SEXP, SEXP);
SEXP _Velmora_cpp_knn_merge(SEXP, SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_knn_result(SEXP, SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_bases(SEXP, SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_product_path();
SEXP _Velmora_cpp_allocate(SEXP);
SEXP _Velmora_cpp_mean_memory(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_can_allocate(SEXP);
SEXP _Velmora_cpp_place(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_hold_sigint(SEXP);
SEXP _Velmora_cpp_metric_table();
SEXP _Velmora_cpp_dist_offset(SEXP, SEXP);
SEXP _Velmora_cpp_limits();
SEXP _Velmora_cpp_complex_angles(SEXP, SEXP);
SEXP _Velmora_cpp_prepare(SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_prepared_live(SEXP);
SEXP _Velmora_cpp_prepared_release(SEXP);
// Every parameter is a SEXP, so the compiler cannot catch a swapped order: data1, data2, first,
// last, name, accurate, threads, r, origin. `r` must be a double, so 1L is refused, as are NaN and
// negative values.
SEXP _Velmora_cpp_radius(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
// Takes chunks, count and both. With both TRUE, the triple (1, 3, 0.5) puts 3 in the list of
// element 1 and 1 in that of element 3, each at distance 0.5.
SEXP _Velmora_cpp_radius_result(SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_stack_complex(SEXP, SEXP);
SEXP _Velmora_cpp_index_knn(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Velmora_cpp_index_radius(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

#endif
