# The within-set chordal distances by numpy's batched SVD, as a numpy user
# would write them: every X_i'X_j from one A'A of all bases side by side,
# then one np.linalg.svd of the stacked p x p blocks of the pairs i < j.
# Prints the median over the rounds of seconds per pair.
import sys
import time

import numpy as np

N, n, p, rounds = (int(a) for a in sys.argv[1:5])
rng = np.random.default_rng(1)
A = np.empty((n, N * p))
for i in range(N):
    A[:, i * p:(i + 1) * p] = np.linalg.qr(rng.standard_normal((n, p)))[0]
iu, ju = np.triu_indices(N, 1)
times = []
for r in range(rounds):
    t0 = time.perf_counter()
    G = A.T @ A
    blocks = G.reshape(N, p, N, p).transpose(0, 2, 1, 3)[iu, ju]
    s = np.linalg.svd(blocks, compute_uv=False)
    d = np.sqrt(np.maximum(p - np.sum(np.minimum(s, 1.0) ** 2, axis=1), 0.0))
    times.append(time.perf_counter() - t0)
    del G, blocks, s, d
print(np.median(times) / len(iu))
