# Faults while workers run: signals sent to a child R session and to its
# workers, from background shells started with later(); each child saves
# what it saw with done().

# One thread a process, and enough pairs that the signals find the work
# running; `same(workers)`: the small matrices come out as in this process.
fault_setup <- c(
  "set.seed(1)",
  "options(velmora.threads = 1)",
  "data <- lapply(1:4000, function(i) qr.Q(qr(matrix(rnorm(60), 20))))",
  "small <- data[1:200]",
  "serial <- list(as.vector(subspace_pdist(small, progress = FALSE)),",
  "               subspace_pdist2(small, small[1:40], progress = FALSE))",
  "same <- function(workers) {",
  "  identical(list(as.vector(subspace_pdist(small, progress = FALSE, workers = workers)),",
  "                 subspace_pdist2(small, small[1:40], progress = FALSE, workers = workers)), serial)",
  "}"
)

test_that("interrupts leave a user's cluster in step, and a frozen worker is reported", {
  skip_child()
  got <- run_child(c(fault_setup,
    "cl <- parallel::makePSOCKcluster(2)",
    "invisible(parallel::clusterCall(cl, function() options(velmora.threads = 1)))",
    "invisible(parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths()))",
    "run <- function() tryCatch(subspace_pdist(data, progress = FALSE, workers = cl),",
    "                           interrupt = function(e) 'interrupted')",
    "later(0.8, sprintf('kill -INT %d', me))",
    "once <- run()",
    "after_once <- c(same(cl), same(cl), same(cl))",
    # a second interrupt 30 ms after the first, while the cluster is settled
    "later(0.8, sprintf('kill -INT %d; sleep 0.03; kill -INT %d', me, me))",
    "twice <- tryCatch({",
    "  r <- suppressWarnings(run())",
    "  Sys.sleep(0.5)",
    "  r",
    "}, interrupt = function(e) 'interrupted')",
    "after_twice <- c(same(cl), same(cl), same(cl))",
    # the cluster's own use reads no stale reply
    "own_use <- parallel::clusterCall(cl, function(x) x + 1, 1)",
    "pids <- unlist(parallel::clusterCall(cl, Sys.getpid))",
    "later(0.8, sprintf('kill -STOP %d; sleep 0.2; date +%%s.%%N > %s; kill -INT %d', pids[[2]],",
    "                   file.path(tempdir(), 'sent'), me))",
    "warned <- NULL",
    "frozen <- withCallingHandlers(run(), warning = function(w) {",
    "  warned <<- w",
    "  invokeRestart('muffleWarning')",
    "})",
    "took <- as.numeric(Sys.time()) - as.numeric(readLines(file.path(tempdir(), 'sent')))",
    "tools::pskill(pids[[2]], tools::SIGCONT)",
    "after_frozen <- same(cl)",
    "parallel::stopCluster(cl)",
    "done(once = once, after_once = after_once, twice = twice, after_twice = after_twice,",
    "     own_use = own_use, frozen = frozen, took = took, pid = pids[[2]],",
    "     warned = class(warned), message = conditionMessage(warned), after_frozen = after_frozen)"
  ))
  expect_identical(got$once, "interrupted")
  expect_identical(got$after_once, c(TRUE, TRUE, TRUE))
  expect_identical(got$twice, "interrupted")
  expect_identical(got$after_twice, c(TRUE, TRUE, TRUE))
  expect_identical(got$own_use, list(2, 2))
  expect_identical(got$frozen, "interrupted")
  expect_lt(got$took, 3)
  expect_identical(got$warned, c("velmora_worker_warning", "warning", "condition"))
  expect_identical(got$message, paste0(
    "worker 2 of 2 (process ", got$pid, ") of the cluster passed as `workers` did not answer ",
    "within 1 s and may still send replies that other uses of the cluster would take for their ",
    "own: restart the cluster (parallel::stopCluster(), then makeCluster())"))
  # a later call discards what the worker sent once it went on
  expect_true(got$after_frozen)
})

test_that("a killed or frozen worker process: a clear end, and none of the processes left", {
  skip_child()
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
    "done(class = class(err), message = conditionMessage(err), call = conditionCall(err),",
    "     pid = readLines(killed), left_killed = left_killed, next_right = next_right,",
    "     frozen = frozen, took = took, left_frozen = left_frozen)"
  ))
  expect_identical(got$class, c("velmora_worker_error", "velmora_error", "error", "condition"))
  expect_match(got$message, paste0("^worker 1 of 3 \\(process ", got$pid, "\\) stopped answering"))
  expect_identical(got$call, quote(subspace_pdist(data, progress = FALSE, workers = 3)))
  expect_identical(got$left_killed, character())
  expect_true(got$next_right)
  expect_identical(got$frozen, "interrupted")
  expect_lt(got$took, 3)
  expect_identical(got$left_frozen, character())
})
