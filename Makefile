# Every target does its own set-up: missing R packages are installed from
# CRAN into .lib/ inside the checkout, and Velmora is installed there too.
# `make install-user` instead installs Velmora into your own R library.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
# the caller's own library path, before .lib/ is put in front of it
USER_R_LIBS := $(R_LIBS)
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := Velmora_$(VERSION).tar.gz

# What the installed package is made of; the package is reinstalled only
# when one of these is newer than the stamp of the last install.
SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R) $(wildcard src/*.cpp) \
  $(wildcard src/*.h) $(wildcard src/Makevars*) $(wildcard man/*.Rd) \
  $(wildcard demo/*) $(shell find inst -type f 2>/dev/null)
# Inside the installed package, so removing .lib/Velmora removes it too.
STAMP := $(LIB)/Velmora/.installed-from-sources
PACKAGE_FILES := $(SOURCES) $(wildcard tests/*.R tests/testthat/*.R) \
  $(shell find tests/testthat/driver vignettes -type f 2>/dev/null) .Rbuildignore

.PHONY: all deps install install-user test demo docs build check check-core check-memory check-ubsan check-slurm bench \
  bench-orthonormal bench-exact \
  crmath-check site clean

all: test

$(LIB):
	mkdir -p $(LIB)

deps: | $(LIB)
	$(RSCRIPT) tools/deps.R

$(STAMP): $(SOURCES) | deps
	$(R) CMD INSTALL --preclean --no-multiarch -l $(LIB) .
	touch $@

install: $(STAMP)

# Into the first library of your own R (R_LIBS_USER, created if missing),
# with Rcpp and RcppArmadillo if R cannot find them; then library(Velmora)
# works in any R session of yours.
install-user:
	@lib=$$(R_LIBS="$(USER_R_LIBS)" $(RSCRIPT) -e \
	  'cat(path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$$path.sep)[[1]][1]))'); \
	  test -n "$$lib" || { echo "R_LIBS_USER is empty: set it to a folder you can write" >&2; exit 1; }; \
	  mkdir -p "$$lib" && \
	  R_LIBS="$$lib$(if $(USER_R_LIBS),:$(USER_R_LIBS))" $(RSCRIPT) tools/deps.R --runtime && \
	  R_LIBS="$$lib$(if $(USER_R_LIBS),:$(USER_R_LIBS))" $(R) CMD INSTALL --preclean --no-multiarch -l "$$lib" . && \
	  echo "Velmora installed into $$lib"

test: $(STAMP)
	$(RSCRIPT) tools/run-tests.R

demo: $(STAMP)
	mkdir -p demo-output
	VELMORA_DEMO_DIR=$(CURDIR)/demo-output $(RSCRIPT) -e 'library(Velmora); demo("velmora", package = "Velmora", ask = FALSE, echo = FALSE)'

docs: | $(LIB)
	$(RSCRIPT) tools/deps.R roxygen2
	$(MAKE) install
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

# The vignette is built when pandoc is there (and qpdf, which the check of
# its output needs), and left out otherwise.
HAVE_PANDOC = $(shell command -v pandoc >/dev/null 2>&1 && command -v qpdf >/dev/null 2>&1 && echo TRUE)
BUILD_FLAGS = $(if $(filter TRUE,$(HAVE_PANDOC)),,--no-build-vignettes)
CHECK_FLAGS = $(if $(filter TRUE,$(HAVE_PANDOC)),,--ignore-vignettes)

# A tarball built without the vignette is rebuilt once pandoc is there, and
# the other way round.
VIGNETTE_MODE := $(LIB)/.tarball-$(if $(filter TRUE,$(HAVE_PANDOC)),with,without)-vignette
$(VIGNETTE_MODE): | $(LIB)
	rm -f $(LIB)/.tarball-*-vignette
	touch $@

$(TARBALL): $(PACKAGE_FILES) $(VIGNETTE_MODE) | deps
	$(RSCRIPT) tools/deps.R knitr rmarkdown
	$(R) CMD build --no-manual $(BUILD_FLAGS) .

build: $(TARBALL)

# Offline, the remote CRAN queries and the clock check cannot run; all else does.
check: $(TARBALL)
	_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
	  $(R) CMD check --as-cran --no-manual $(CHECK_FLAGS) $(TARBALL)
	@! grep -q "^Status:.*\(ERROR\|WARNING\)" Velmora.Rcheck/00check.log

# The pkgdown site in docs/, offline; not part of CI. Installing pkgdown
# needs the headers of libcurl, freetype, harfbuzz, fribidi, png, tiff and
# jpeg (Debian: libcurl4-openssl-dev libharfbuzz-dev libfribidi-dev
# libfreetype6-dev libpng-dev libtiff-dev libjpeg-dev).
site: $(STAMP)
	$(RSCRIPT) tools/deps.R pkgdown knitr rmarkdown "evaluate>=1.0.0"
	$(RSCRIPT) -e 'pkgdown::build_site(install = FALSE, new_process = FALSE)'

clean:
	rm -rf $(LIB)/Velmora Velmora.Rcheck $(TARBALL) src/*.o src/*.so

# subspace_knn() and subspace_pdist() through a one-node Slurm of this
# machine (installed where apt-get is there), by future.batchtools; the
# daemons it starts are stopped on every exit.
check-slurm: install
	$(RSCRIPT) tools/deps.R future.batchtools
	tools/check-slurm

check-memory: install check-core
	tools/check-memory

check-ubsan: install
	tools/check-memory ubsan

crmath-check:
	tools/crmath-check --table inst/include/velmora/crmath_table.inc

# `make bench BENCH_CORE=5 BENCH_THREAD_CORES=6-13`: one-thread timings on one
# core, thread timings on those cores. BLAS=dir runs it under the
# libblas.so.3 and liblapack.so.3 of that folder (a BLAS unpacked aside, say
# OpenBLAS), for this run only, through R_LD_LIBRARY_PATH. Any BLAS keeps to
# one thread.
BLAS ?=
BENCH_CORE ?=
BENCH_THREAD_CORES ?=
BENCH_THREADS ?= 8
BENCH_ROUNDS ?= 5
BENCH_PARTS ?= pairs,threads,scaling,memory,knn,knn_large
BENCH_ENV = $(if $(BLAS),R_LD_LIBRARY_PATH="$(abspath $(BLAS)):$$($(R) RHOME)/lib") \
  OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
  VELMORA_BENCH_CORE="$(BENCH_CORE)" VELMORA_BENCH_THREAD_CORES="$(BENCH_THREAD_CORES)" \
  VELMORA_BENCH_THREADS="$(BENCH_THREADS)" VELMORA_BENCH_ROUNDS="$(BENCH_ROUNDS)" \
  VELMORA_BENCH_PARTS="$(BENCH_PARTS)"
bench: install
	$(BENCH_ENV) $(RSCRIPT) bench/bench.R
	$(BENCH_ENV) $(RSCRIPT) bench/means.R
	$(BENCH_ENV) $(RSCRIPT) bench/orthonormal.R
	$(BENCH_ENV) $(RSCRIPT) bench/futures.R
	$(BENCH_ENV) $(RSCRIPT) bench/workers.R
	$(BENCH_ENV) $(RSCRIPT) bench/complex.R
	$(BENCH_ENV) $(RSCRIPT) bench/knn-scale.R

# The searches' lists against those of every pair's angles
# (options(velmora.bounds = FALSE)), every metric, at 1e5 bases of 10 x 2
# and 50 x 3 unless VELMORA_BENCH_EXACT_N and _SHAPES say otherwise: about
# an hour on 8 threads. Fails if any list differs.
bench-exact: install
	$(BENCH_ENV) $(RSCRIPT) bench/knn-exact.R

# What orthonormalize = TRUE and the R layer cost, alone.
bench-orthonormal: install
	$(RSCRIPT) bench/orthonormal.R

# The core's own tests (tests/core/), built without R under ThreadSanitizer
# and under AddressSanitizer + UBSan, against R's LAPACK and BLAS; the
# vector kernels on every path this CPU runs, and on aarch64 under qemu
# where the cross compiler and qemu are there or apt-get can install them
# (tools/check-core); any report fails the target.
CORE_CXX ?= g++
CORE_FLAGS = -std=c++17 -Wall -Wextra -O1 -g -pthread -Iinst/include \
  -I$(shell $(RSCRIPT) -e 'cat(system.file("include", package = "RcppArmadillo"))')
CORE_LIBS = $(shell $(R) CMD config LAPACK_LIBS) $(shell $(R) CMD config BLAS_LIBS) -lgfortran
CORE_OUT := $(CURDIR)/.core-tests
check-core: | deps
	CORE_CXX="$(CORE_CXX)" CORE_FLAGS="$(CORE_FLAGS)" CORE_LIBS="$(CORE_LIBS)" CORE_OUT="$(CORE_OUT)" \
	  tools/check-core
