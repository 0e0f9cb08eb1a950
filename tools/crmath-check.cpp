// Checks the library's single-precision functions against MPFR for every
// single-precision input, and regenerates their table of corrections.
//
//   crmath-check [--threads N] [--table FILE] [--only NAME]
//   crmath-check --examples N
//
// For each function it reports how often the platform's own single-precision
// function, the plain double-then-round path and the library's function
// differ from the correctly rounded result, and how the library would fare
// with the regenerated table. With --table it writes that table. With
// --examples it lists, for each function, the first N inputs of the range
// the distances use at which the platform's function misrounds, with the
// correctly rounded result, as rows for the package's tests.
#include <mpfr.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../inst/include/velmora/crmath.h"

using velmora::crmath::Fix;
using velmora::crmath::bits_of;
using velmora::crmath::float_of;

namespace {

// Window, in double units in the last place, within which a double
// approximation of the exact value might round to the wrong single.
const int kWindowUlps = 16;
const mpfr_prec_t kPrec = 96;

typedef int (*MpfrFn)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);

struct Function {
  const char* name;
  MpfrFn reference;
  float (*library)(float);
  float (*platform)(float);
  double (*in_double)(double);
};

float plat_cos(float x) { return ::cosf(x); }
float plat_sin(float x) { return ::sinf(x); }
float plat_log(float x) { return ::logf(x); }
float plat_acos(float x) { return ::acosf(x); }
float plat_sqrt(float x) { return ::sqrtf(x); }

const Function kFunctions[] = {
    {"cos", mpfr_cos, velmora::crmath::cosf, plat_cos, velmora::crmath::cos_d},
    {"sin", mpfr_sin, velmora::crmath::sinf, plat_sin, velmora::crmath::sin_d},
    {"log", mpfr_log, velmora::crmath::logf, plat_log, velmora::crmath::log_d},
    {"acos", mpfr_acos, velmora::crmath::acosf, plat_acos, velmora::crmath::acos_d},
    {"sqrt", mpfr_sqrt, velmora::crmath::sqrtf, plat_sqrt, velmora::crmath::sqrt_d},
};

bool same(float a, float b) {
  if (a != a || b != b) return (a != a) && (b != b);
  return bits_of(a) == bits_of(b);
}

// Correctly rounded single-precision result; sets *hard when a double
// within the window around the exact value could round differently.
float reference(const Function& f, float x, mpfr_t y, mpfr_t lo, mpfr_t hi,
                mpfr_t xin, bool* hard) {
  *hard = false;
  mpfr_set_flt(xin, x, MPFR_RNDN);
  f.reference(y, xin, MPFR_RNDN);
  if (mpfr_nan_p(y) || mpfr_inf_p(y) || mpfr_zero_p(y)) {
    return mpfr_get_flt(y, MPFR_RNDN);
  }
  // One double ulp of y, times the window.
  mpfr_exp_t e = mpfr_get_exp(y);  // y = m * 2^e with 0.5 <= |m| < 1
  mpfr_set_ui_2exp(lo, kWindowUlps, e - 53, MPFR_RNDN);
  mpfr_add(hi, y, lo, MPFR_RNDN);
  mpfr_sub(lo, y, lo, MPFR_RNDN);
  const float r = mpfr_get_flt(y, MPFR_RNDN);
  const float rlo = mpfr_get_flt(lo, MPFR_RNDN);
  const float rhi = mpfr_get_flt(hi, MPFR_RNDN);
  *hard = !same(rlo, rhi);
  return r;
}

struct Counts {
  std::uint64_t checked = 0, platform = 0, via_double = 0, library = 0,
                regenerated = 0;
  std::vector<Fix> fixes;
};

void run_range(const Function& f, std::uint64_t begin, std::uint64_t end,
               Counts* out) {
  mpfr_t y, lo, hi, xin;
  mpfr_inits2(kPrec, y, lo, hi, (mpfr_ptr)0);
  mpfr_init2(xin, 24);
  for (std::uint64_t b = begin; b < end; ++b) {
    const float x = float_of(static_cast<std::uint32_t>(b));
    bool hard;
    const float want = reference(f, x, y, lo, hi, xin, &hard);
    const float plain =
        (x != x) ? x : static_cast<float>(f.in_double(static_cast<double>(x)));
    ++out->checked;
    if (!same(f.platform(x), want)) ++out->platform;
    if (!same(plain, want)) ++out->via_double;
    if (!same(f.library(x), want)) ++out->library;
    if ((hard || !same(plain, want)) && x == x) {
      out->fixes.push_back(Fix{bits_of(x), bits_of(want)});
    } else if (!same(plain, want)) {
      ++out->regenerated;
    }
  }
  mpfr_clears(y, lo, hi, xin, (mpfr_ptr)0);
}

// The part of each function's domain that the distances use.
struct Range {
  const char* name;
  float from, to;
};

const Range kRanges[] = {
    {"cos", 0.1f, 1.5707964f}, {"sin", 0.1f, 1.5707964f}, {"log", 0.01f, 1.0f},
    {"acos", 0.0f, 1.0f},      {"sqrt", 0.0f, 8.0f},
};

int examples(int wanted) {
  mpfr_t y, lo, hi, xin;
  mpfr_inits2(kPrec, y, lo, hi, (mpfr_ptr)0);
  mpfr_init2(xin, 24);
  std::printf("fn,input,correct,platform\n");
  for (const Range& r : kRanges) {
    const Function* f = nullptr;
    for (const Function& g : kFunctions) {
      if (!std::strcmp(g.name, r.name)) f = &g;
    }
    int found = 0;
    // Spread over the range: a stride keeps the examples from clustering.
    const std::uint32_t first = bits_of(r.from), last = bits_of(r.to);
    const std::uint32_t stride = 9973;
    for (std::uint32_t start = 0; start < stride && found < wanted; start += 997) {
      for (std::uint64_t b = std::uint64_t(first) + start; b <= last && found < wanted; b += stride) {
        const float x = float_of(static_cast<std::uint32_t>(b));
        bool hard;
        const float want = reference(*f, x, y, lo, hi, xin, &hard);
        const float got = f->platform(x);
        if (!same(got, want)) {
          std::printf("%s,0x%08X,0x%08X,0x%08X\n", f->name, bits_of(x), bits_of(want), bits_of(got));
          ++found;
        }
      }
    }
  }
  mpfr_clears(y, lo, hi, xin, (mpfr_ptr)0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::thread::hardware_concurrency();
  const char* table_path = nullptr;
  const char* only = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--table") && i + 1 < argc) {
      table_path = argv[++i];
    } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
      only = argv[++i];
    } else if (!std::strcmp(argv[i], "--examples") && i + 1 < argc) {
      mpfr_set_emin(-148);
      mpfr_set_emax(128);
      return examples(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: crmath-check [--threads N] [--table FILE] [--only NAME] | --examples N\n");
      return 2;
    }
  }
  if (threads == 0) threads = 1;
  mpfr_set_emin(-148);  // single precision's range, subnormals included
  mpfr_set_emax(128);

  std::string table =
      "// Generated by tools/crmath-check; do not edit by hand.\n";
  bool all_clean = true;
  std::printf("%-5s %12s %10s %10s %10s %12s %6s\n", "fn", "inputs", "platform",
              "double", "library", "regenerated", "fixes");
  for (const Function& f : kFunctions) {
    if (only && std::strcmp(only, f.name)) continue;
    const std::uint64_t total = std::uint64_t(1) << 32;
    const std::uint64_t chunk = std::uint64_t(1) << 20;
    std::atomic<std::uint64_t> next(0);
    std::vector<Counts> parts(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t]() {
        mpfr_set_emin(-148);
        mpfr_set_emax(128);
        for (;;) {
          const std::uint64_t b = next.fetch_add(chunk);
          if (b >= total) break;
          run_range(f, b, b + chunk, &parts[t]);
        }
      });
    }
    for (std::thread& th : pool) th.join();
    Counts sum;
    for (const Counts& c : parts) {
      sum.checked += c.checked;
      sum.platform += c.platform;
      sum.via_double += c.via_double;
      sum.library += c.library;
      sum.fixes.insert(sum.fixes.end(), c.fixes.begin(), c.fixes.end());
    }
    std::sort(sum.fixes.begin(), sum.fixes.end(),
              [](const Fix& a, const Fix& b) { return a.in < b.in; });
    // With the regenerated table the library returns the listed value
    // wherever the double path misrounds, so only unlisted misroundings
    // would remain.
    for (const Counts& c : parts) sum.regenerated += c.regenerated;
    std::printf("%-5s %12llu %10llu %10llu %10llu %12llu %6zu\n", f.name,
                (unsigned long long)sum.checked, (unsigned long long)sum.platform,
                (unsigned long long)sum.via_double, (unsigned long long)sum.library,
                (unsigned long long)sum.regenerated, sum.fixes.size());
    std::fflush(stdout);
    if (sum.library != 0) all_clean = false;
    table += "static const Fix " + std::string(f.name) + "_fixes[] = {\n";
    char line[64];
    for (const Fix& fx : sum.fixes) {
      std::snprintf(line, sizeof line, "    {0x%08Xu, 0x%08Xu},\n", fx.in, fx.out);
      table += line;
    }
    table += "    {0xFFFFFFFFu, 0u}};\n";
  }
  if (table_path) {
    FILE* out = std::fopen(table_path, "w");
    if (!out) {
      std::perror(table_path);
      return 2;
    }
    std::fputs(table.c_str(), out);
    std::fclose(out);
    std::printf("table written to %s\n", table_path);
  }
  std::printf("%s\n", all_clean ? "library: 0 mismatches"
                                 : "library: mismatches found (rebuild with the new table)");
  return all_clean ? 0 : 1;
}
