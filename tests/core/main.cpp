// The core's own tests, built without R: a small main over a few cases
// that would catch real faults (angles, every metric, threads, neighbour
// lists, a failure on a pool thread, the kernels' bits on every path).
// Prints "N passed, N failed" last and exits non-zero on any failure.
#include <velmora/velmora.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels.h"

namespace {

int passed = 0, failed = 0;

void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

bool close(double a, double b, double tol) {
  return std::fabs(a - b) <= tol * std::max(1.0, std::fabs(b));
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// span(e1, e2) and the plane with e1 turned by t1 towards e3 and e2 by t2
// towards e4, in R^n: principal angles t1 and t2.
void rotated_pair(double t1, double t2, std::size_t n, arma::mat& X, arma::mat& Y) {
  X.zeros(n, 2);
  X(0, 0) = 1.0;
  X(1, 1) = 1.0;
  Y.zeros(n, 2);
  Y(0, 0) = std::cos(t1);
  Y(2, 0) = std::sin(t1);
  Y(1, 1) = std::cos(t2);
  Y(3, 1) = std::sin(t2);
}

// A random orthonormal n x p basis.
arma::mat random_basis(std::mt19937_64& rng, std::size_t n, std::size_t p) {
  std::normal_distribution<double> z;
  arma::mat A(n, p);
  for (double& a : A) a = z(rng);
  arma::mat Q, R;
  arma::qr_econ(Q, R, A);
  return Q;
}

velmora::Bases random_set(std::uint64_t seed, std::size_t N, std::size_t n, std::size_t p) {
  std::mt19937_64 rng(seed);
  velmora::Bases set;
  for (std::size_t i = 0; i < N; ++i) set.push_back(random_basis(rng, n, p));
  return set;
}

// Each metric's formula on angles t (ascending), in plain double.
double formula(const std::string& name, const std::vector<double>& t) {
  double s = 0.0, p = 1.0;
  const double last = t.back();
  if (name == "asimov") return last;
  if (name == "projection") return std::sin(last);
  if (name == "spectral") return 2.0 * std::sin(last / 2.0);
  if (name == "binetcauchy") {
    for (double a : t) p *= std::cos(a) * std::cos(a);
    return std::sqrt(1.0 - p);
  }
  if (name == "chordal") {
    for (double a : t) s += std::sin(a) * std::sin(a);
    return std::sqrt(s);
  }
  if (name == "fubinistudy") {
    for (double a : t) p *= std::cos(a);
    return std::acos(p);
  }
  if (name == "geodesic") {
    for (double a : t) s += a * a;
    return std::sqrt(s);
  }
  if (name == "martin") {
    for (double a : t) s += -2.0 * std::log(std::cos(a));
    return std::sqrt(s);
  }
  if (name == "procrustes") {
    for (double a : t) s += std::sin(a / 2.0) * std::sin(a / 2.0);
    return 2.0 * std::sqrt(s);
  }
  throw std::logic_error("no formula for " + name);
}

void test_angles() {
  const double cases[][2] = {{0.3, 1.1}, {1e-9, 0.7}, {0.0, 1.5707963267948966}, {0.5, 0.5}};
  for (const auto& c : cases) {
    arma::mat X, Y;
    rotated_pair(c[0], c[1], 6, X, Y);
    const arma::vec a = velmora::angles(X, Y, true);
    const double lo = std::min(c[0], c[1]), hi = std::max(c[0], c[1]);
    const std::string what = "angles of the rotation (" + std::to_string(c[0]) + ", " +
                             std::to_string(c[1]) + ")";
    check(a.n_elem == 2 && close(a(0), lo, 1e-15) && close(a(1), hi, 1e-15), what + " in double");
    // small angles keep their digits in double: the sine step
    if (lo > 0.0 && lo < 1e-6) check(std::fabs(a(0) - lo) <= 1e-15 * lo, what + ", relatively");
    const arma::vec s = velmora::angles(X, Y, false);
    check(s.n_elem == 2 && std::fabs(s(1) - hi) < 1e-6, what + " in single");
    // either order gives the same bits
    const arma::vec b = velmora::angles(Y, X, true);
    check(b.n_elem == 2 && std::memcmp(a.memptr(), b.memptr(), 2 * sizeof(double)) == 0,
          what + ": the same bits either way round");
  }
}

void test_metrics() {
  arma::mat X, Y;
  const std::vector<double> t = {0.25, 0.9};
  rotated_pair(t[0], t[1], 5, X, Y);
  std::size_t rows = 0;
  for (const velmora::Metric& m : velmora::metric_table) {
    ++rows;
    const double want = formula(m.name, t);
    const double d = velmora::distance(X, Y, m.name, true);
    check(close(d, want, 1e-14), std::string(m.name) + " on a known pair in double");
    const double s = velmora::distance(X, Y, m.name, false);
    check(close(s, want, 1e-6), std::string(m.name) + " on a known pair in single");
    check(m.formula != nullptr && *m.formula && m.formula_text != nullptr && *m.formula_text,
          std::string(m.name) + " has its formula");
    check(velmora::find_metric(m.name, true) == (m.original ? &m : nullptr),
          std::string(m.name) + " among the original names as marked");
  }
  check(rows == 9, "nine metrics");
  bool threw = false;
  try {
    velmora::distance(X, Y, "chordal ", true);
  } catch (const std::invalid_argument& e) {
    threw = std::string(e.what()).find("unknown metric \"chordal \"") == 0;
  }
  check(threw, "an unknown name fails, named");

  // The triangle inequality where the row says so, on random triples of
  // planes; Martin's fails on lines at 0, pi/4 and pi/2.
  const velmora::Bases set = random_set(7, 30, 5, 2);
  for (const velmora::Metric& m : velmora::metric_table) {
    if (!m.triangle) continue;
    bool holds = true;
    for (std::size_t a = 0; a + 2 < set.size(); a += 3) {
      const double ab = velmora::distance(set[a], set[a + 1], m.name, true);
      const double bc = velmora::distance(set[a + 1], set[a + 2], m.name, true);
      const double ac = velmora::distance(set[a], set[a + 2], m.name, true);
      holds = holds && ac <= (ab + bc) * (1 + 1e-12) && ab <= (ac + bc) * (1 + 1e-12);
    }
    check(holds, std::string(m.name) + " obeys the triangle inequality");
  }
  arma::mat l0(2, 1), l1(2, 1), l2(2, 1);
  l0(0, 0) = 1.0;
  l0(1, 0) = 0.0;
  l1(0, 0) = l1(1, 0) = std::sqrt(0.5);
  l2(0, 0) = 0.0;
  l2(1, 0) = 1.0;
  const double ab = velmora::distance(l0, l1, "martin", true);
  const double ac = velmora::distance(l0, l2, "martin", true);
  check(!velmora::find_metric("martin", false)->triangle && ac > 2 * ab,
        "martin breaks the triangle inequality");
}

void test_threads() {
  const velmora::Bases set = random_set(11, 41, 7, 3);
  const std::size_t N = set.size(), pairs = N * (N - 1) / 2;
  for (const char* name : {"geodesic", "chordal", "martin"}) {
    for (bool accurate : {true, false}) {
      std::vector<double> serial(pairs), threaded(pairs);
      velmora::within(set, 0, N - 1, name, accurate, 1, serial.data());
      velmora::within(set, 0, N - 1, name, accurate, 4, threaded.data());
      const std::string what = std::string(name) + (accurate ? " (double)" : " (single)");
      check(same_bits(serial, threaded), what + ": 4 threads give the serial bits");
      // each entry is the pair's own distance, at its "dist" offset
      const std::size_t i = 5, j = 17;
      const double d = velmora::distance(set[i], set[j], name, accurate);
      check(serial[velmora::dist_offset(N, i) + (j - i - 1)] == d, what + ": the pair at its place");
      // a block of rows writes the same bits as the whole
      std::vector<double> block(velmora::dist_offset(N, 13) - velmora::dist_offset(N, 4));
      velmora::within(set, 4, 12, name, accurate, 3, block.data());
      check(std::memcmp(block.data(), serial.data() + velmora::dist_offset(N, 4),
                        block.size() * sizeof(double)) == 0,
            what + ": rows 4..12 as a block");
    }
  }
}

void test_knn() {
  const velmora::Bases set = random_set(3, 25, 6, 2);
  const std::size_t N = set.size(), k = 4;
  std::vector<double> d(N * (N - 1) / 2);
  velmora::within(set, 0, N - 1, "geodesic", true, 1, d.data());
  std::vector<double> lists(2 * k * N);
  velmora::knn::clear(lists.data(), k, N);
  velmora::knn::Lists l(lists.data(), k, N, 0, N);
  velmora::knn_rows(set, 0, N - 1, "geodesic", true, 4, l, 0, 0.0);
  bool ok = true;
  for (std::size_t e = 0; e < N && ok; ++e) {
    // brute force: every other element, sorted by (distance, index)
    std::vector<std::pair<double, double>> all;
    for (std::size_t j = 0; j < N; ++j) {
      if (j == e) continue;
      const std::size_t a = std::min(e, j), b = std::max(e, j);
      all.push_back({d[velmora::dist_offset(N, a) + (b - a - 1)], static_cast<double>(j + 1)});
    }
    std::sort(all.begin(), all.end());
    for (std::size_t s = 0; s < k; ++s) {
      ok = ok && lists[e * k + s] == all[s].first && lists[N * k + e * k + s] == all[s].second;
    }
  }
  check(ok, "kNN lists are the k nearest by (distance, index), 1-based");
  // queries against the set: the set's own bases find themselves first
  std::vector<double> q(2 * k * 3);
  velmora::knn::clear(q.data(), k, 3);
  velmora::knn::Lists ql(q.data(), k, 3, 0, 3);
  const velmora::Bases queries = {set[2], set[9], set[20]};
  velmora::knn_query_rows(queries, set, 0, 2, "chordal", true, 3, ql, 0.0);
  check(q[3 * k + 0] == 3 && q[3 * k + k] == 10 && q[3 * k + 2 * k] == 21 && q[0] < 1e-7,
        "kNN queries find their own basis first");
}

// The bound never drops a pair within the distance it is asked about: at
// t = the pair's own distance every pair is kept, on near-identical,
// orthogonal, mixed and random pairs, every metric; and the radius search
// agrees with a brute force.
void test_bounds() {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> z;
  velmora::Bases set;
  for (int i = 0; i < 8; ++i) set.push_back(random_basis(rng, 8, 1 + i % 4));
  for (double scale : {1e-3, 1e-8, 1e-12, 1e-15, 0.0}) {
    for (int i = 0; i < 3; ++i) {
      arma::mat A = set[i];
      for (double& a : A) a += scale * z(rng);
      arma::mat Q, R;
      arma::qr_econ(Q, R, A);
      set.push_back(Q);
    }
  }
  arma::mat X, Y;
  rotated_pair(velmora::accurate::half_pi, velmora::accurate::half_pi, 8, X, Y);
  set.push_back(X);
  set.push_back(Y);
  rotated_pair(1e-9, velmora::accurate::half_pi, 8, X, Y);
  set.push_back(Y);
  const std::size_t N = set.size();
  for (const velmora::Metric& m : velmora::metric_table) {
    const velmora::bounds::Level level =
        velmora::detail::search_level(velmora::checked_metric(m.name), true, &set);
    check(level.active(), std::string(m.name) + ": orthonormal bases have a bound");
    bool kept = true, some_dropped = false;
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = i + 1; j < N; ++j) {
        const double d = velmora::distance(set[i], set[j], m.name, true);
        const arma::mat M = set[i].t() * set[j];
        const double k = static_cast<double>(std::min(M.n_rows, M.n_cols));
        const double f = arma::accu(arma::square(M));
        kept = kept && !(f < k * level(d));
        some_dropped = some_dropped || f < k * level(0.5 * d);
      }
    }
    check(kept, std::string(m.name) + ": the bound keeps every pair at its own distance");
    check(some_dropped, std::string(m.name) + ": the bound drops pairs farther away");
    // the second bound, of pairs of at most four angles, from their product:
    // never beyond the pair's own distance, nor just below it where that is
    // far from 0, and beyond well below it
    bool near_kept = true, far_dropped = false;
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = 0; j < N; ++j) {
        if (i == j) continue;
        const double d = velmora::distance(set[i], set[j], m.name, true);
        const arma::mat M = set[i].t() * set[j];
        near_kept = near_kept && !level.beyond(M.memptr(), M.n_rows, M.n_cols, d) &&
                    !level.beyond(M.memptr(), M.n_rows, M.n_cols, std::nextafter(d, 0.0));
        if (d > 0.1) far_dropped = far_dropped || level.beyond(M.memptr(), M.n_rows, M.n_cols, 0.9 * d);
        check(!level.beyond(M.memptr(), M.n_rows, M.n_cols, std::numeric_limits<double>::quiet_NaN()),
              "a NaN distance tells nothing");
      }
    }
    check(near_kept, std::string(m.name) + ": the second bound keeps every pair at its own distance");
    check(far_dropped, std::string(m.name) + ": the second bound drops pairs farther away");
    for (double r : {0.0, 0.3, 1.0}) {
      std::vector<double> hits;
      velmora::radius_rows(set, 0, N - 1, m.name, true, 3, r, 0.0, hits);
      std::vector<double> want;
      for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i + 1; j < N; ++j) {
          const double d = velmora::distance(set[i], set[j], m.name, true);
          if (d <= r) want.insert(want.end(), {double(i + 1), double(j + 1), d});
        }
      }
      // the blocks give the pairs in their own order
      std::vector<std::array<double, 3>> got;
      for (std::size_t t = 0; t + 2 < hits.size(); t += 3) got.push_back({hits[t], hits[t + 1], hits[t + 2]});
      std::sort(got.begin(), got.end());
      hits.clear();
      for (const auto& g : got) hits.insert(hits.end(), g.begin(), g.end());
      check(same_bits(hits, want), std::string(m.name) + ": the radius search's pairs");
    }
  }
}

std::ostringstream host_log;
std::ostream& to_host_log() { return host_log; }

void test_failure_on_a_thread() {
  velmora::hooks::set_error_stream(&to_host_log);
  // a basis of other rows late in the set: its pair fails on a pool thread
  velmora::Bases set = random_set(5, 30, 6, 2);
  set[27] = arma::mat(5, 2, arma::fill::zeros);
  const std::size_t pairs = set.size() * (set.size() - 1) / 2;
  std::vector<double> out(pairs);
  std::string serial_what, threaded_what, serial_log, threaded_log;
  const char* serial_type = "", *threaded_type = "";
  try {
    velmora::within(set, 0, set.size() - 1, "geodesic", true, 1, out.data());
  } catch (const std::logic_error& e) {
    serial_what = e.what();
    serial_type = "logic_error";
  }
  serial_log = host_log.str();
  host_log.str("");
  try {
    velmora::within(set, 0, set.size() - 1, "geodesic", true, 6, out.data());
  } catch (const std::logic_error& e) {
    threaded_what = e.what();
    threaded_type = "logic_error";
  }
  threaded_log = host_log.str();
  velmora::hooks::set_error_stream(nullptr);
  check(!serial_what.empty() && serial_what == threaded_what &&
            std::strcmp(serial_type, threaded_type) == 0,
        "a failure on a pool thread is raised on the caller, as in a serial run");
  check(!threaded_log.empty() && threaded_log == serial_log,
        "its error line reaches the host's stream once, from the caller");

  // an interrupt asked for by the host ends a threaded run on the caller
  static int asked = 0;
  velmora::hooks::set_interrupt_check([] {
    if (++asked > 1) throw std::runtime_error("interrupted");
  });
  const velmora::Bases big = random_set(9, 160, 30, 8);
  std::vector<double> all(big.size() * (big.size() - 1) / 2);
  std::string what;
  try {
    for (int round = 0; round < 200 && what.empty(); ++round) {
      velmora::within(big, 0, big.size() - 1, "geodesic", true, 4, all.data());
    }
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  velmora::hooks::set_interrupt_check(nullptr);
  check(what == "interrupted", "the host's interrupt ends a threaded run");
}

}  // namespace

// A complex pair held as [Re; Im] (2n x 2), the rotation of rotated_pair()
// with phases on the turned directions.
void complex_rotated_pair(double t1, double t2, std::size_t n, arma::mat& X, arma::mat& Y) {
  X.zeros(2 * n, 2);
  X(0, 0) = 1.0;
  X(1, 1) = 1.0;
  Y.zeros(2 * n, 2);
  Y(0, 0) = std::cos(t1);
  Y(2, 0) = std::sin(t1) * std::cos(0.7);
  Y(n + 2, 0) = std::sin(t1) * std::sin(0.7);
  Y(1, 1) = std::cos(t2);
  Y(n + 3, 1) = std::sin(t2);
}

void test_complex() {
  const velmora::Arithmetic complex(true, true);
  const double cases[][2] = {{0.3, 1.1}, {1e-9, 0.7}, {1e-200, 1e-12}};
  for (const auto& c : cases) {
    arma::mat X, Y;
    complex_rotated_pair(c[0], c[1], 5, X, Y);
    const arma::vec a = velmora::angles(X, Y, complex);
    const double lo = std::min(c[0], c[1]), hi = std::max(c[0], c[1]);
    check(a.n_elem == 2 && std::fabs(a(0) - lo) <= 1e-15 * lo + 4e-16 &&
              std::fabs(a(1) - hi) <= 1e-15 * hi + 4e-16,
          "complex angles of the rotation (" + std::to_string(c[0]) + ", " +
              std::to_string(c[1]) + ")");
    const arma::vec b = velmora::angles(Y, X, complex);
    check(std::memcmp(a.memptr(), b.memptr(), 2 * sizeof(double)) == 0,
          "complex angles: the same bits either way round");
  }
  // a set's pairs on threads, each the bits of the pair alone
  velmora::Bases set = random_set(11, 9, 12, 3);  // 12 rows: complex bases of 6 x 3
  for (arma::mat& B : set) {
    arma::cx_mat Z(B.rows(0, 5), B.rows(6, 11));
    arma::cx_mat Q, R;
    arma::qr_econ(Q, R, Z);
    B = arma::join_cols(arma::real(Q), arma::imag(Q));
  }
  std::vector<double> out(36);
  velmora::within(set, 0, 8, "geodesic", complex, 4, out.data());
  bool same = true;
  for (std::size_t i = 0; i < 9; ++i)
    for (std::size_t j = i + 1; j < 9; ++j) {
      const double d = velmora::distance(set[i], set[j], "geodesic", complex);
      same = same && std::memcmp(&d, &out[velmora::dist_offset(9, i) + j - i - 1], sizeof d) == 0;
    }
  check(same, "complex within-set distances on 4 threads are the pairs' own bits");
}

// The small decomposition's shortcut at order 2 against its general path,
// bit for bit: the cosines of random pairs, nearly equal and nearly zero
// values, zeros, signed zeros, and scales far from 1 and near the edges
// of its range (where the shortcut gives way).
void test_two_by_two() {
  std::mt19937_64 gen(9);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> pick(0, 9);
  velmora::singular::Solver a, b;
  std::size_t same = 0, total = 0;
  const double scales[] = {1.0, 0x1p-30, 0x1p-499, 0x1p-498, 0x1p40, 0x1p499, 0x1p500, 0x1p-600};
  for (int trial = 0; trial < 200000; ++trial) {
    double m[4];
    for (double& v : m) v = normal(gen);
    switch (pick(gen)) {
      case 0: m[1] = m[2] = 0.0; break;                       // diagonal
      case 1: m[3] = m[0] * m[2] / m[1]; break;               // nearly singular
      case 2: m[1] = 0.0; break;                              // triangular
      case 3: m[2] = m[1] * (1.0 + 1e-15); m[0] = m[3]; break; // nearly equal values
      case 4: m[0] = -0.0; m[1] = 1e-300; break;
      case 5: m[1] = -0.0; m[3] = 0.0; break;                 // a zero value
      case 6: for (double& v : m) v *= 1e-8; m[0] = 1.0; break;
      default: break;
    }
    const double scale = scales[trial % 8];
    for (double& v : m) v *= scale;
    double s1[2] = {-1.0, -1.0}, s2[2] = {-1.0, -1.0};
    const bool ok1 = a.values(m, 2, 2, 2, s1), ok2 = b.general(m, 2, 2, 2, s2);
    ++total;
    same += ok1 == ok2 && std::memcmp(s1, s2, sizeof s1) == 0;
  }
  check(same == total, "singular values of 2 x 2 matrices: the shortcut's bits are the general path's (" +
                           std::to_string(total - same) + " differ)");
}

int main() {
  const std::vector<std::pair<const char*, std::function<void()>>> tests = {
      {"angles", test_angles},
      {"complex", test_complex},
      {"metrics", test_metrics},
      {"threads", test_threads},
      {"knn", test_knn},
      {"bounds", test_bounds},
      {"failures", test_failure_on_a_thread},
      {"kernels", [] { kernel_bits::test(check); }},
      {"two by two", test_two_by_two},
  };
  for (const auto& t : tests) {
    try {
      t.second();
    } catch (const std::exception& e) {
      check(false, std::string(t.first) + " threw " + e.what());
    }
  }
  velmora::threads::stop_pool();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
