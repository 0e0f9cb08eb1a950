# Seconds per pair of scipy.linalg.subspace_angles plus the chordal distance.
import sys
import time

import numpy as np
from scipy.linalg import subspace_angles

n, p, pairs = (int(a) for a in sys.argv[1:4])
rng = np.random.default_rng(1)
bases = [np.linalg.qr(rng.standard_normal((n, p)))[0] for _ in range(64)]
t0 = time.perf_counter()
total = 0.0
for k in range(pairs):
    theta = subspace_angles(bases[k % 64], bases[(k * 7 + 1) % 64])
    total += np.sqrt(np.sum(np.sin(theta) ** 2))
print((time.perf_counter() - t0) / pairs)
