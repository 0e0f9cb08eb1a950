# Faults while workers run: signals sent to a child R session and to its
# workers. Each child saves what it saw with done(); the signals come from
# background shells started with later().

# One thread a process, and enough pairs that the signals find the work
# running (five columns in 20 dimensions: every pair takes the full
# decomposition); `same(workers)`: the small matrices come out as in this
# process, in blocks small enough that the workers take them.
fault_setup <- c(
  "set.seed(1)",
  "options(velmora.threads = 1)",
  "data <- lapply(1:4000, function(i) qr.Q(qr(matrix(rnorm(100), 20))))",
  "small <- data[1:200]",
  "serial <- list(as.vector(subspace_pdist(small, progress = FALSE)),",
  "               subspace_pdist2(small, small[1:40], progress = FALSE))",
  "same <- function(workers) {",
  "  old <- options(velmora.block_pairs = 2000)",
  "  on.exit(options(old))",
  "  identical(list(as.vector(subspace_pdist(small, progress = FALSE, workers = workers)),",
  "                 subspace_pdist2(small, small[1:40], progress = FALSE, workers = workers)), serial)",
  "}"
)

skip_faults <- function() {
  skip_child()
  skip_if(!nzchar(Sys.which("setsid")) || !nzchar(Sys.which("pgrep")), "no setsid or pgrep")
}

test_that("a user's cluster after interrupts, a frozen and a killed worker: back in step, or named", {
  skip_faults()
  got <- run_child(c(fault_setup,
    "cl <- NULL",
    "start <- function() {",
    "  if (!is.null(cl)) try(parallel::stopCluster(cl), silent = TRUE)",
    "  cl <<- parallel::makePSOCKcluster(2)",
    "  invisible(parallel::clusterCall(cl, function(p) {",
    "    .libPaths(p)",
    "    options(velmora.threads = 1)",
    "  }, .libPaths()))",
    "  unlist(parallel::clusterCall(cl, Sys.getpid))",
    "}",
    "warned <- list()",
    "run <- function() withCallingHandlers(",
    "  tryCatch(subspace_pdist(data, progress = FALSE, workers = cl), interrupt = function(e) 'interrupted'),",
    "  warning = function(w) {",
    "    warned[[length(warned) + 1L]] <<- list(class(w), conditionMessage(w))",
    "    invokeRestart('muffleWarning')",
    "  })",
    "outcome <- function(expr) tryCatch(expr, error = function(e) list(class(e), conditionMessage(e)))",
    "sent <- file.path(tempdir(), 'sent')",
    "since <- function() as.numeric(Sys.time()) - as.numeric(readLines(sent))",
    "stamp <- sprintf('date +%%s.%%N > %s', sent)",
    "pids <- start()",
    # as Ctrl-C in a terminal: the whole process group, the cluster's workers with it
    "later(0.8, sprintf('%s; kill -INT -%d', stamp, me))",
    "group <- run()",
    "group_took <- since()",
    "group_warned <- warned",
    "after_group <- c(same(cl), same(cl))",
    # the cluster's own use reads no stale reply
    "own_use <- parallel::clusterCall(cl, function(x) x + 1, 1)",
    # this session alone, as an IDE's stop button: the workers go on computing; the
    # cluster is back in step for its own use at once, and for the next call
    "alone <- lapply(c(0.7, 1.0, 1.3, 1.6), function(at) {",
    "  later(at, sprintf('%s; kill -INT %d', stamp, me))",
    "  warned <<- list()",
    "  r <- run()",
    "  took <- since()",
    "  list(r = r, took = took, warned = warned,",
    "       eval = outcome(parallel::clusterEvalQ(cl, 1 + 1)), after = outcome(same(cl)))",
    "})",
    # a second interrupt 30 ms after the first, while the owed replies are read
    "later(0.8, sprintf('%s; kill -INT %d; sleep 0.03; kill -INT %d', stamp, me, me))",
    "twice <- tryCatch({",
    "  r <- run()",
    "  Sys.sleep(0.5)",
    "  r",
    "}, interrupt = function(e) 'interrupted')",
    "twice_took <- since()",
    "after_twice <- outcome(same(cl))",
    # frozen, then interrupted: named; once it goes on, the next call reads its reply
    "later(0.8, sprintf('kill -STOP %d; sleep 0.2; %s; kill -INT %d', pids[[2]], stamp, me))",
    "warned <- list()",
    "frozen <- run()",
    "frozen_took <- since()",
    "frozen_warned <- warned",
    "tools::pskill(pids[[2]], tools::SIGCONT)",
    "after_frozen <- outcome(same(cl))",
    # frozen, and no interrupt: the call ends once the worker has been silent for the
    # bound, and names it; once it goes on, the next call is right
    "options(velmora.worker_timeout = 2)",
    "later(0.8, sprintf('%s; kill -STOP %d', stamp, pids[[2]]))",
    "silent <- outcome(run())",
    "silent_took <- since()",
    "options(velmora.worker_timeout = NULL)",
    "tools::pskill(pids[[2]], tools::SIGCONT)",
    "after_silent <- outcome(same(cl))",
    "silent_pids <- pids",
    "pids <- start()",
    "later(0.8, sprintf('%s; kill -KILL %d', stamp, pids[[2]]))",
    "warned <- list()",
    "killed <- outcome(run())",
    "killed_took <- since()",
    "killed_pids <- pids",
    "killed_warned <- warned",
    "after_killed <- outcome(same(cl))",
    "try(parallel::stopCluster(cl), silent = TRUE)",
    "done(group = group, group_took = group_took, group_warned = group_warned,",
    "     after_group = after_group, own_use = own_use, alone = alone, twice = twice,",
    "     twice_took = twice_took, after_twice = after_twice, frozen = frozen,",
    "     frozen_took = frozen_took, frozen_warned = frozen_warned, after_frozen = after_frozen,",
    "     silent = silent, silent_took = silent_took, after_silent = after_silent,",
    "     silent_pids = silent_pids, killed = killed, killed_took = killed_took,",
    "     killed_pids = killed_pids, killed_warned = killed_warned, after_killed = after_killed)"
  ), group = TRUE, timeout = 150)
  error_class <- c("velmora_worker_error", "velmora_error", "error", "condition")
  warning_class <- c("velmora_worker_warning", "velmora_warning", "warning", "condition")
  restart <- "restart the cluster (parallel::stopCluster(), then makeCluster())"
  # its workers were interrupted too: nothing is owed, no warning, the next calls are right
  expect_identical(got$group, "interrupted")
  expect_lt(got$group_took, 3)
  expect_identical(got$group_warned, list())
  expect_identical(got$after_group, c(TRUE, TRUE))
  expect_identical(got$own_use, list(2, 2))
  # they were not: the owed replies are read as the call ends, within a block's time
  for (a in got$alone) {
    expect_identical(a$r, "interrupted")
    expect_lt(a$took, 4)
    expect_identical(a$warned, list())
    expect_identical(a$eval, list(2, 2))
    expect_true(isTRUE(a$after), info = format(a$after))
  }
  expect_identical(got$twice, "interrupted")
  expect_lt(got$twice_took, 3)
  expect_true(isTRUE(got$after_twice), info = format(got$after_twice))
  # a frozen worker: the interrupt still ends the call, within the 3 s given to the
  # owed replies, and the worker is named
  expect_identical(got$frozen, "interrupted")
  expect_lt(got$frozen_took, 5)
  expect_length(got$frozen_warned, 1L)
  expect_identical(got$frozen_warned[[1]][[1]], warning_class)
  expect_true(startsWith(got$frozen_warned[[1]][[2]], sprintf(paste0(
    "worker 2 of 2 (process %d) owes a reply of this call and did not send it within 3 s (it may ",
    "be frozen or lost): the next call of this package on the cluster reads and drops it"),
    got$silent_pids[[2]])))
  expect_true(endsWith(got$frozen_warned[[1]][[2]], restart))
  expect_true(isTRUE(got$after_frozen), info = format(got$after_frozen))
  # silent for the bound
  expect_identical(got$silent[[1]], error_class)
  expect_match(got$silent[[2]], sprintf(paste0(
    "^worker 2 of 2 \\(process %d\\) of the cluster passed as `workers` sent nothing for 2 s ",
    "while computing block [0-9]+ \\(it may be frozen, stopped or lost\\); "), got$silent_pids[[2]]))
  expect_true(endsWith(got$silent[[2]], restart))
  expect_gt(got$silent_took, 1.5)
  expect_lt(got$silent_took, 4)
  expect_true(isTRUE(got$after_silent), info = format(got$after_silent))
  # a killed worker: named at once, with no warning; the cluster is refused after
  expect_identical(got$killed[[1]], error_class)
  expect_identical(got$killed[[2]], sprintf(paste0(
    "worker 2 of 2 (process %d) of the cluster passed as `workers` stopped answering (it may ",
    "have been stopped or killed): error reading from connection; %s"), got$killed_pids[[2]], restart))
  expect_lt(got$killed_took, 3)
  expect_identical(got$killed_warned, list())
  expect_identical(got$after_killed[[1]], error_class)
  expect_true(endsWith(got$after_killed[[2]], restart))
})

test_that("a killed or frozen worker process: a clear end, and none of the processes left", {
  skip_faults()
  got <- run_child(c(fault_setup,
    "killed <- file.path(tempdir(), 'killed')",
    "later(0.8, sprintf('p=$(pgrep -o -P %d -x R); echo $p > %s; kill -KILL $p', me, killed))",
    "err <- tryCatch(subspace_pdist(data, progress = FALSE, workers = 3), error = identity)",
    "left_killed <- children()",
    "next_right <- same(2)",
    "sent <- file.path(tempdir(), 'sent')",
    "later(0.8, sprintf('kill -STOP $(pgrep -o -P %d -x R); sleep 0.2; date +%%s.%%N > %s; kill -INT %d',",
    "                   me, sent, me))",
    "frozen <- tryCatch(subspace_pdist2(data, data[1:1000], progress = FALSE, workers = 2),",
    "                   interrupt = function(e) 'interrupted')",
    "took <- as.numeric(Sys.time()) - as.numeric(readLines(sent))",
    "left_frozen <- children()",
    # frozen with no interrupt: named once silent for the bound, and stopped
    "options(velmora.worker_timeout = 2)",
    "stopped <- file.path(tempdir(), 'stopped')",
    "later(0.8, sprintf('p=$(pgrep -n -P %d -x R); echo $p > %s; kill -STOP $p', me, stopped))",
    "silent <- tryCatch(subspace_pdist(data, progress = FALSE, workers = 2), error = identity)",
    "left_silent <- children()",
    "done(class = class(err), message = conditionMessage(err), call = conditionCall(err),",
    "     pid = readLines(killed), left_killed = left_killed, next_right = next_right,",
    "     frozen = frozen, took = took, left_frozen = left_frozen,",
    "     silent_class = class(silent), silent_message = conditionMessage(silent),",
    "     silent_pid = readLines(stopped), left_silent = left_silent)"
  ))
  expect_identical(got$class, c("velmora_worker_error", "velmora_error", "error", "condition"))
  expect_match(got$message, paste0("^worker 1 of 3 \\(process ", got$pid, "\\) stopped answering"))
  expect_identical(got$call, quote(subspace_pdist(data, progress = FALSE, workers = 3)))
  expect_identical(got$left_killed, character())
  expect_true(got$next_right)
  expect_identical(got$frozen, "interrupted")
  expect_lt(got$took, 3)
  expect_identical(got$left_frozen, character())
  expect_identical(got$silent_class, c("velmora_worker_error", "velmora_error", "error", "condition"))
  expect_match(got$silent_message, paste0(
    "^worker 2 of 2 \\(process ", got$silent_pid, "\\) sent nothing for 2 s while computing ",
    "block [0-9]+ \\(it may be frozen, stopped or lost\\); the worker processes were stopped$"))
  expect_identical(got$left_silent, character())
})

test_that("futures: a lost worker, a plan cut short that stops answering, a stalled plan", {
  skip_faults()
  skip_if_not_installed("future")
  got <- run_child(c(fault_setup,
    # eight columns and the geodesic metric: every pair takes the full
    # decomposition, and the long job (some 6 s on two workers of a fast
    # machine) outlasts the signals even while other tests load it
    "fdata <- lapply(1:4000, function(i) qr.Q(qr(matrix(rnorm(320), 40))))",
    "fsmall <- fdata[1:300]",
    "fserial <- as.vector(subspace_pdist(fsmall, progress = FALSE))",
    "fsame <- function() {",
    "  old <- options(velmora.block_pairs = 2000)",
    "  on.exit(options(old))",
    "  identical(as.vector(subspace_pdist(fsmall, progress = FALSE, workers = 'future')), fserial)",
    "}",
    "outcome <- function(expr) tryCatch(expr, error = function(e) list(class(e), conditionMessage(e)))",
    # blocks of a million pairs (unless set otherwise): a worker that
    # outlives a fault has little left of its block to finish
    "long <- function() {",
    "  old <- options(velmora.block_pairs = getOption('velmora.block_pairs', 1e6))",
    "  on.exit(options(old))",
    "  subspace_pdist(fdata, 'geodesic', progress = FALSE, workers = 'future')",
    "}",
    # the plan's two processes, each kept busy until both have one
    "workers <- function() {",
    "  fs <- lapply(1:2, function(i) future::future({Sys.sleep(0.5); Sys.getpid()}))",
    "  vapply(fs, future::value, 0L)",
    "}",
    "sent <- file.path(tempdir(), 'sent')",
    "since <- function() as.numeric(Sys.time()) - as.numeric(readLines(sent))",
    "stamp <- sprintf('date +%%s.%%N > %s', sent)",
    # the time limits, shorter here
    "ns <- asNamespace('Velmora')",
    "unlockBinding('probe_future_seconds', ns)",
    "assign('probe_future_seconds', 3, envir = ns)",
    "options(velmora.worker_timeout = 2)",
    "future::plan(future::multisession, workers = 2)",
    # a worker killed while it computes
    "pid <- workers()",
    "later(1, sprintf('%s; kill -KILL %d', stamp, pid[[1]]))",
    "killed <- outcome(long())",
    "killed_took <- since()",
    "after_killed <- fsame()",
    # this session alone interrupted: the futures are cancelled, their workers stopped and
    # started anew at the next call, which is right
    "later(1, sprintf('%s; kill -INT %d', stamp, me))",
    "alone <- tryCatch(long(), interrupt = function(e) 'interrupted')",
    "alone_took <- since()",
    "t0 <- proc.time()[['elapsed']]",
    "after_alone <- outcome(fsame())",
    "after_alone_took <- proc.time()[['elapsed']] - t0",
    # a call cut short: the plan is probed at its next use, and this one, a cluster of
    # frozen processes that the backend cannot start again, does not answer
    "cl <- parallel::makePSOCKcluster(2)",
    "cpids <- unlist(parallel::clusterCall(cl, function(p) {",
    "  .libPaths(p)",
    "  Sys.getpid()",
    "}, .libPaths()))",
    "future::plan(future::cluster, workers = cl)",
    "later(1, sprintf('%s; kill -INT %d', stamp, me))",
    "cut <- tryCatch(long(), interrupt = function(e) 'interrupted')",
    "cut_took <- since()",
    "tools::pskill(cpids, tools::SIGSTOP)",
    "t0 <- proc.time()[['elapsed']]",
    "probed <- outcome(fsame())",
    "probed_took <- proc.time()[['elapsed']] - t0",
    "tools::pskill(cpids, tools::SIGCONT)",
    "future::plan(future::sequential)",
    "parallel::stopCluster(cl)",
    # frozen with no interrupt: the futures are given up once silent for the bound
    "future::plan(future::multisession, workers = 2)",
    "pid <- workers()",
    "later(1, sprintf('%s; kill -STOP %d %d', stamp, pid[[1]], pid[[2]]))",
    # two blocks, both sent before the workers stop: a future sent to a
    # stopped worker could block in the backend's own write
    "options(velmora.block_pairs = ceiling(choose(length(fdata), 2) / 2))",
    "stalled <- outcome(long())",
    "options(velmora.block_pairs = NULL)",
    "stalled_took <- since()",
    "tools::pskill(pid, tools::SIGCONT)",
    "future::plan(future::sequential)",
    "done(killed = killed, killed_took = killed_took, after_killed = after_killed,",
    "     alone = alone, alone_took = alone_took, after_alone = after_alone,",
    "     after_alone_took = after_alone_took,",
    "     cut = cut, cut_took = cut_took, probed = probed, probed_took = probed_took,",
    "     stalled = stalled, stalled_took = stalled_took)"
  ), timeout = 150)
  error_class <- c("velmora_worker_error", "velmora_error", "error", "condition")
  advice <- "set the plan again with future::plan(), which starts its workers anew"
  expect_identical(got$killed[[1]], error_class)
  expect_match(got$killed[[2]], "^the future computing block [0-9]+ .*failed in the futures' backend")
  expect_true(endsWith(got$killed[[2]], paste0(": ", advice)))
  expect_lt(got$killed_took, 10)
  expect_true(got$after_killed)
  expect_identical(got$alone, "interrupted")
  expect_lt(got$alone_took, 3)
  expect_true(isTRUE(got$after_alone), info = format(got$after_alone))
  # the plan's 15 s, and the call itself
  expect_lt(got$after_alone_took, 30)
  expect_identical(got$cut, "interrupted")
  expect_lt(got$cut_took, 3)
  # a cluster of this session's processes: the backend does not interrupt them, and
  # cannot be done with their futures while they are stopped
  expect_identical(got$probed[[1]], error_class)
  expect_match(got$probed[[2]], paste0(
    "^the futures' plan, whose futures an earlier call cut short, was not done with [12] of ",
    "them within 3 s \\(its workers may be frozen"))
  expect_true(endsWith(got$probed[[2]], paste0(": ", advice)))
  expect_lt(got$probed_took, 10)
  expect_identical(got$stalled[[1]], error_class)
  expect_match(got$stalled[[2]], paste0(
    "^the futures computing block 1 \\(rows 1 to [0-9]+\\), block 2 \\(rows [0-9]+ to 3999\\) ",
    "did not answer within 2 s, nor did any other future of the call \\(a worker may be frozen"))
  expect_true(endsWith(got$stalled[[2]], paste0(
    "set options(velmora.worker_timeout) higher (Inf waits for ever); else ", advice)))
  expect_lt(got$stalled_took, 10)
})

test_that("futures where workers cannot load Velmora: the error a cluster gives", {
  skip_faults()
  skip_if_not_installed("future")
  # Velmora in a library of its own; the packages installed beside it stay
  # on the library path through links
  home <- dirname(system.file(package = "Velmora"))
  own <- tempfile("velmora-own")
  deps <- tempfile("velmora-deps")
  dir.create(own)
  dir.create(deps)
  on.exit(unlink(c(own, deps), recursive = TRUE))
  file.copy(file.path(home, "Velmora"), own, recursive = TRUE)
  for (p in setdiff(list.files(home), "Velmora")) file.symlink(file.path(home, p), file.path(deps, p))
  got <- run_child(c(fault_setup,
    # elsewhere too, and the workers would find it
    "elsewhere <- nzchar(system.file(package = 'Velmora', lib.loc = .libPaths()))",
    "future::plan(future::multisession, workers = 2)",
    "options(velmora.block_pairs = 2000)",
    "err <- tryCatch(subspace_pdist(small, progress = FALSE, workers = 'future'), error = identity)",
    "future::plan(future::sequential)",
    "done(elsewhere = elsewhere, class = class(err), message = conditionMessage(err),",
    "     call = conditionCall(err))"
  ), lib_loc = own, libs = c(deps, setdiff(.libPaths(), home)))
  skip_if(isTRUE(got$elsewhere), "Velmora is installed in another library too")
  expect_identical(got$class, c("velmora_worker_error", "velmora_error", "error", "condition"))
  expect_match(got$message, paste0(
    "^the future computing block [0-9]+ \\(rows [0-9]+ to [0-9]+\\) cannot load Velmora ",
    "\\(is it installed where that worker looks\\?\\): install Velmora where the futures' ",
    "workers look, or put its library on R_LIBS"))
  expect_no_match(got$message, "future::plan", fixed = TRUE)
  expect_identical(got$call, quote(subspace_pdist(small, progress = FALSE, workers = "future")))
})

test_that("Ctrl-C in a terminal on futures: the next call is right, or says what happened", {
  skip_faults()
  skip_if_not_installed("future")
  skip_if(!nzchar(Sys.which("tmux")), "no tmux")
  dir <- tempfile("velmora-tmux")
  dir.create(dir)
  socket <- basename(dir)
  tmux <- function(...) system2("tmux", c("-L", socket, ...), stdout = FALSE, stderr = FALSE)
  on.exit({
    tmux("kill-server")
    unlink(dir, recursive = TRUE)
  })
  file <- function(name) file.path(dir, name)
  wait_for <- function(name, seconds) {
    end <- Sys.time() + seconds
    while (!file.exists(file(name)) && Sys.time() < end) Sys.sleep(0.05)
    file.exists(file(name))
  }
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressMessages(library(Velmora))",
    "future::plan(future::multisession, workers = 2)",
    "set.seed(1)",
    # eight columns and the geodesic metric, so that the first call is still running at the C-c
    "S <- lapply(1:4000, function(i) qr.Q(qr(matrix(rnorm(400), 50, 8))))",
    "ref <- as.vector(subspace_pdist(S[1:1500], progress = FALSE))",
    sprintf("file.create(%s)", deparse(file("ready")))
  ), file("setup.R"))
  # an interactive R in a terminal, where C-c reaches the whole process group
  tmux("new-session", "-d", "-x", "200", "-y", "50",
       shQuote(paste(shQuote(file.path(R.home("bin"), "R")), "--no-save --quiet")))
  type <- function(line) tmux("send-keys", shQuote(line), "Enter")
  type(sprintf("source(%s)", deparse(file("setup.R"))))
  expect_true(wait_for("ready", 60))
  type(sprintf(paste("file.create(%s); d <- subspace_pdist(S, 'geodesic', workers = 'future', threads = 1L,",
                     "progress = FALSE)"), deparse(file("started"))))
  expect_true(wait_for("started", 10))
  Sys.sleep(2)
  tmux("send-keys", "C-c")
  Sys.sleep(0.5)
  type(sprintf(paste("t0 <- proc.time()[[3]]; x <- tryCatch(identical(as.vector(subspace_pdist(",
                     "S[1:1500], workers = 'future', progress = FALSE)), ref), error = function(e)",
                     "list(class(e), conditionMessage(e))); saveRDS(list(x = x, took = proc.time()[[3]]",
                     "- t0, cut = !exists('d')), %s)"), deparse(file("out.rds"))))
  expect_true(wait_for("out.rds", 90))
  Sys.sleep(0.2)
  got <- readRDS(file("out.rds"))
  # the first call was cut short
  expect_true(got$cut)
  expect_lt(got$took, 60)
  expect_true(isTRUE(got$x) || (
    identical(got$x[[1]], c("velmora_worker_error", "velmora_error", "error", "condition")) &&
      endsWith(got$x[[2]], "set the plan again with future::plan(), which starts its workers anew")),
    info = format(got$x))
})
