// The library's initialisation: the core's hooks, the routine table (the
// four original routines first, every later entry appended) and the pool's
// end.
#include "bridge.h"
#include "entries.h"

#include <R_ext/Rdynload.h>

namespace {
// The pool's threads are joined when the process exits (or the library is
// unloaded without R's unload hook), so that none outlives the code it
// waits in; in a forked child the parent's pool is left alone.
struct StopPoolAtExit {
  ~StopPoolAtExit() { velmora::threads::stop_pool(); }
} stop_pool_at_exit;

// R stores every routine as DL_FUNC; going through void (*)(void), the
// generic function pointer type, says the cast is meant.
template <typename F>
DL_FUNC routine(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}
}  // namespace

extern "C" {

static const R_CallMethodDef call_routines[] = {
    {"_Velmora_cpp_prangles", routine(&_Velmora_cpp_prangles), 2},
    {"_Velmora_cpp_pairdist", routine(&_Velmora_cpp_pairdist), 3},
    {"_Velmora_cpp_pdist", routine(&_Velmora_cpp_pdist), 2},
    {"_Velmora_cpp_pdist2", routine(&_Velmora_cpp_pdist2), 3},
    {"_Velmora_cpp_metrics", routine(&_Velmora_cpp_metrics), 0},
    {"_Velmora_cpp_angles", routine(&_Velmora_cpp_angles), 3},
    {"_Velmora_cpp_vectors", routine(&_Velmora_cpp_vectors), 2},
    {"_Velmora_cpp_distance", routine(&_Velmora_cpp_distance), 4},
    {"_Velmora_cpp_cores", routine(&_Velmora_cpp_cores), 0},
    {"_Velmora_cpp_within", routine(&_Velmora_cpp_within), 7},
    {"_Velmora_cpp_between", routine(&_Velmora_cpp_between), 8},
    {"_Velmora_cpp_paired", routine(&_Velmora_cpp_paired), 8},
    {"_Velmora_cpp_log", routine(&_Velmora_cpp_log), 2},
    {"_Velmora_cpp_exp", routine(&_Velmora_cpp_exp), 2},
    {"_Velmora_cpp_geodesic", routine(&_Velmora_cpp_geodesic), 3},
    {"_Velmora_cpp_mean", routine(&_Velmora_cpp_mean), 6},
    {"_Velmora_cpp_knn", routine(&_Velmora_cpp_knn), 10},
    {"_Velmora_cpp_knn_clear", routine(&_Velmora_cpp_knn_clear), 2},
    {"_Velmora_cpp_knn_merge", routine(&_Velmora_cpp_knn_merge), 4},
    {"_Velmora_cpp_knn_result", routine(&_Velmora_cpp_knn_result), 4},
    {"_Velmora_cpp_bases", routine(&_Velmora_cpp_bases), 4},
    {"_Velmora_cpp_product_path", routine(&_Velmora_cpp_product_path), 0},
    {"_Velmora_cpp_allocate", routine(&_Velmora_cpp_allocate), 1},
    {"_Velmora_cpp_mean_memory", routine(&_Velmora_cpp_mean_memory), 5},
    {"_Velmora_cpp_can_allocate", routine(&_Velmora_cpp_can_allocate), 1},
    {"_Velmora_cpp_place", routine(&_Velmora_cpp_place), 5},
    {"_Velmora_cpp_hold_sigint", routine(&_Velmora_cpp_hold_sigint), 1},
    {"_Velmora_cpp_metric_table", routine(&_Velmora_cpp_metric_table), 0},
    {"_Velmora_cpp_dist_offset", routine(&_Velmora_cpp_dist_offset), 2},
    {"_Velmora_cpp_limits", routine(&_Velmora_cpp_limits), 0},
    {"_Velmora_cpp_complex_angles", routine(&_Velmora_cpp_complex_angles), 2},
    {"_Velmora_cpp_prepare", routine(&_Velmora_cpp_prepare), 3},
    {"_Velmora_cpp_prepared_live", routine(&_Velmora_cpp_prepared_live), 1},
    {"_Velmora_cpp_prepared_release", routine(&_Velmora_cpp_prepared_release), 1},
    {"_Velmora_cpp_radius", routine(&_Velmora_cpp_radius), 9},
    {"_Velmora_cpp_radius_result", routine(&_Velmora_cpp_radius_result), 3},
    {"_Velmora_cpp_stack_complex", routine(&_Velmora_cpp_stack_complex), 2},
    {"_Velmora_cpp_index_knn", routine(&_Velmora_cpp_index_knn), 9},
    {"_Velmora_cpp_index_radius", routine(&_Velmora_cpp_index_radius), 9},
    {NULL, NULL, 0}};

void R_init_Velmora(DllInfo* dll) {
  velmora::bridge::install_hooks();
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

// No thread of the pool may be left waiting in code that is unmapped.
void R_unload_Velmora(DllInfo*) { velmora::threads::stop_pool(); }

}  // extern "C"
