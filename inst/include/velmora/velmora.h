// The core of Velmora as a header library: principal angles and the
// distances between subspaces, one pair or blocks of pairs on a pool of
// threads, nearest neighbours, and maps and means on the Grassmann
// manifold. Plain C++17 on Armadillo, with no R: a package uses it through
// `LinkingTo: Velmora, RcppArmadillo` and links LAPACK and BLAS
// ($(LAPACK_LIBS) $(BLAS_LIBS) $(FLIBS)); it must include these headers
// before RcppArmadillo.h, or instead of it. The host sets its error stream
// and interrupt check with the hooks of hooks.h.
//
// orthonormal.h also needs R's own LINPACK routines (dqrdc2, dqrqy), which
// any package loaded into R finds in R's library.
#ifndef VELMORA_H
#define VELMORA_H

#include "config.h"

#include "blocks.h"
#include "engine.h"
#include "errors.h"
#include "hooks.h"
#include "knn.h"
#include "manifold.h"
#include "metrics.h"
#include "original.h"
#include "orthonormal.h"
#include "prepared.h"
#include "threads.h"

#endif
