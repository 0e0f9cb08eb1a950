# Every target does its own set-up: missing R packages are installed from
# CRAN into .lib/ inside the checkout, and Velmora is installed there too.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := Velmora_$(VERSION).tar.gz

.PHONY: all deps install test demo docs build check check-memory check-ubsan bench crmath-check clean

all: test

$(LIB):
	mkdir -p $(LIB)

deps: | $(LIB)
	$(RSCRIPT) tools/deps.R

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch -l $(LIB) .

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	mkdir -p demo-output
	VELMORA_DEMO_DIR=$(CURDIR)/demo-output $(RSCRIPT) -e 'library(Velmora); demo("velmora", package = "Velmora", ask = FALSE, echo = FALSE)'

docs: | $(LIB)
	$(RSCRIPT) tools/deps.R roxygen2
	$(R) CMD INSTALL --preclean --no-multiarch -l $(LIB) .
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

build: deps
	$(R) CMD build --no-manual .

# Offline, the remote CRAN queries and the clock check cannot run; all else does.
check: build
	_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
	  $(R) CMD check --as-cran --no-manual $(TARBALL)
	@! grep -q "^Status:.*\(ERROR\|WARNING\)" Velmora.Rcheck/00check.log

clean:
	rm -rf $(LIB)/Velmora Velmora.Rcheck $(TARBALL) src/*.o src/*.so

check-memory: install
	tools/check-memory

check-ubsan: install
	tools/check-memory ubsan

crmath-check:
	tools/crmath-check --table src/crmath_table.h

bench: install
	$(RSCRIPT) bench/bench.R
