// The blocked matrix product: B packed in panels of the kernel's width and A in panels of its
// height, one cache block of k at a time, and a register tile of C per kernel call. The kernel is
// chosen by math_path() at each call (not by an ifunc: a resolver runs while the loader relocates,
// before instrumented builds can run any code).
#include "gemm.h"
#include "gemm_internal.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace onnx_runner {
namespace {

// A longer k is cut into blocks of this many terms, and each block after the first adds to what
// the last one left in C. With k = 600 the blocks hold 256, 256 and 88 terms.
constexpr size_t kKc = 256;   // terms per packed block: A and B panels of one block stay in L1/L2
// A multiple of both panel widths in use, 16 and 32, so a padded column panel can occur only in
// the last block of columns.
constexpr size_t kNc = 1024;  // columns of B per packed block

using Kernel = void (*)(size_t kc, const float* a, const float* b, float* c, size_t ldc, bool load);

// The tile's height and width with the kernel that computes it. Packing and kernel must take mr
// and nr from the same KernelShape, because a kernel steps through its panels by its own fixed
// sizes and has no means to check them.
struct KernelShape {
  size_t mr;
  size_t nr;
  Kernel run;
};

// ---- register tiles ----

template <size_t Mr, size_t Nr>
void kernel_portable(size_t kc, const float* a, const float* b, float* c, size_t ldc, bool load) {
  // The tile is summed in a local array and stored once at the end. When load is false C is not
  // read at all, so its old contents, even uninitialised memory, have no effect.
  float acc[Mr][Nr];
  for (size_t r = 0; r < Mr; ++r) {
    for (size_t j = 0; j < Nr; ++j) acc[r][j] = load ? c[r * ldc + j] : 0.0F;
  }
  for (size_t kk = 0; kk < kc; ++kk, a += Mr, b += Nr) {
    for (size_t r = 0; r < Mr; ++r) {
      // std::fma rounds once, as the vector kernels' multiply-add does. A separate product and sum
      // would round twice and the portable path would give other bits than the vector ones.
      for (size_t j = 0; j < Nr; ++j) acc[r][j] = std::fma(a[r], b[j], acc[r][j]);
    }
  }
  for (size_t r = 0; r < Mr; ++r) {
    for (size_t j = 0; j < Nr; ++j) c[r * ldc + j] = acc[r][j];
  }
}

// The 6 x 16 tile keeps 12 sums, two vectors of B and one broadcast value of A live at once: 15 of
// AVX2's 16 vector registers. A taller or wider tile would spill sums to memory inside the loop.
__attribute__((target("avx2,fma"))) void kernel_avx2(size_t kc, const float* a, const float* b, float* c, size_t ldc,
                                                      bool load) {
  constexpr size_t kMr = 6;
  __m256 acc[kMr][2];
#pragma GCC unroll 6
  for (size_t r = 0; r < kMr; ++r) {
    acc[r][0] = load ? _mm256_loadu_ps(c + r * ldc) : _mm256_setzero_ps();
    acc[r][1] = load ? _mm256_loadu_ps(c + r * ldc + 8) : _mm256_setzero_ps();
  }
  // Each turn takes one term of the sum for all 96 elements: six values of A, one per row, and
  // sixteen of B, one per column. Both panels are read strictly forward, which is the order the
  // packing writes.
  for (size_t kk = 0; kk < kc; ++kk, a += kMr, b += 16) {
    const __m256 b0 = _mm256_loadu_ps(b);
    const __m256 b1 = _mm256_loadu_ps(b + 8);
#pragma GCC unroll 6
    for (size_t r = 0; r < kMr; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r);
      acc[r][0] = _mm256_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(av, b1, acc[r][1]);
    }
  }
#pragma GCC unroll 6
  for (size_t r = 0; r < kMr; ++r) {
    _mm256_storeu_ps(c + r * ldc, acc[r][0]);
    _mm256_storeu_ps(c + r * ldc + 8, acc[r][1]);
  }
}

// The same scheme with 16 floats per vector: 8 rows by 32 columns, so 16 sums, two vectors of B
// and one of A out of the 32 registers. It is the largest tile here and sets the size of the
// callers' scratch tiles.
__attribute__((target("avx512f"))) void kernel_avx512(size_t kc, const float* a, const float* b, float* c,
                                                       size_t ldc, bool load) {
  constexpr size_t kMr = 8;
  __m512 acc[kMr][2];
#pragma GCC unroll 8
  for (size_t r = 0; r < kMr; ++r) {
    acc[r][0] = load ? _mm512_loadu_ps(c + r * ldc) : _mm512_setzero_ps();
    acc[r][1] = load ? _mm512_loadu_ps(c + r * ldc + 16) : _mm512_setzero_ps();
  }
  for (size_t kk = 0; kk < kc; ++kk, a += kMr, b += 32) {
    const __m512 b0 = _mm512_loadu_ps(b);
    const __m512 b1 = _mm512_loadu_ps(b + 16);
#pragma GCC unroll 8
    for (size_t r = 0; r < kMr; ++r) {
      const __m512 av = _mm512_set1_ps(a[r]);
      acc[r][0] = _mm512_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(av, b1, acc[r][1]);
    }
  }
#pragma GCC unroll 8
  for (size_t r = 0; r < kMr; ++r) {
    _mm512_storeu_ps(c + r * ldc, acc[r][0]);
    _mm512_storeu_ps(c + r * ldc + 16, acc[r][1]);
  }
}

// The same tiles with B read in place: row kk of the block is b[kk] + col (nr values), so a
// caller with rows already in memory (a convolution's input planes, its laid-out patches) skips
// packing B. The terms go in the same order, so the bits are those of the packed kernels.
using RowsKernel = void (*)(size_t kc, const float* a, const float* const* b, size_t col, float* c, size_t ldc,
                            bool load, const RowsEpilogue* last);

// Computes the tile like kernel_portable, then finishes each element with the epilogue if one is
// passed. It reads bias[r] for all Mr rows, so a caller may pass an epilogue only for a tile whose
// rows all exist.
template <size_t Mr, size_t Nr>
void rows_kernel_portable(size_t kc, const float* a, const float* const* b, size_t col, float* c, size_t ldc,
                          bool load, const RowsEpilogue* last) {
  float acc[Mr][Nr];
  for (size_t r = 0; r < Mr; ++r) {
    for (size_t j = 0; j < Nr; ++j) acc[r][j] = load ? c[r * ldc + j] : 0.0F;
  }
  for (size_t kk = 0; kk < kc; ++kk, a += Mr) {
    const float* br = b[kk] + col;
    for (size_t r = 0; r < Mr; ++r) {
      for (size_t j = 0; j < Nr; ++j) acc[r][j] = std::fma(a[r], br[j], acc[r][j]);
    }
  }
  for (size_t r = 0; r < Mr; ++r) {
    for (size_t j = 0; j < Nr; ++j) {
      float v = acc[r][j];
      // The epilogue acts on the finished sum, bias first and Relu second. The comparison is false
      // for NaN, so Relu turns NaN into 0 just as the vector kernels' maximum does.
      if (last != nullptr) {
        if (last->bias != nullptr) v += last->bias[r];
        if (last->relu) v = v > 0.0F ? v : 0.0F;
      }
      c[r * ldc + j] = v;
    }
  }
}

// Prefetch is a template parameter so that the choice is made at compile time and the loop over
// terms carries no test for it. The fetched address, 32 floats on, is two panels of 16 columns
// ahead.
template <bool Prefetch>
__attribute__((target("avx2,fma"))) void rows_kernel_avx2(size_t kc, const float* a, const float* const* b,
                                                           size_t col, float* c, size_t ldc, bool load,
                                                           const RowsEpilogue* last) {
  constexpr size_t kMr = 6;
  __m256 acc[kMr][2];
#pragma GCC unroll 6
  for (size_t r = 0; r < kMr; ++r) {
    acc[r][0] = load ? _mm256_loadu_ps(c + r * ldc) : _mm256_setzero_ps();
    acc[r][1] = load ? _mm256_loadu_ps(c + r * ldc + 8) : _mm256_setzero_ps();
  }
  for (size_t kk = 0; kk < kc; ++kk, a += kMr) {
    // Only the pointer to the row changes from term to term; col picks the panel within it. All 16
    // floats from there are read, so the row must reach at least to col + 16.
    const float* br = b[kk] + col;
    // As in the AVX-512 tile: this row's part for the tile two panels on.
    if constexpr (Prefetch) _mm_prefetch(reinterpret_cast<const char*>(br + 32), _MM_HINT_T0);
    const __m256 b0 = _mm256_loadu_ps(br);
    const __m256 b1 = _mm256_loadu_ps(br + 8);
#pragma GCC unroll 6
    for (size_t r = 0; r < kMr; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r);
      acc[r][0] = _mm256_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(av, b1, acc[r][1]);
    }
  }
  if (last != nullptr) {
    // max(v, +0) is Relu's: NaN and -0 give +0.
    const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 6
    for (size_t r = 0; r < kMr; ++r) {
      if (last->bias != nullptr) {
        const __m256 bv = _mm256_set1_ps(last->bias[r]);
        acc[r][0] = _mm256_add_ps(acc[r][0], bv);
        acc[r][1] = _mm256_add_ps(acc[r][1], bv);
      }
      if (last->relu) {
        // The order of the operands matters: the instruction returns its second operand when
        // either is NaN or when both are zero. With zero first, a NaN sum would pass through Relu.
        acc[r][0] = _mm256_max_ps(acc[r][0], zero);
        acc[r][1] = _mm256_max_ps(acc[r][1], zero);
      }
    }
  }
#pragma GCC unroll 6
  for (size_t r = 0; r < kMr; ++r) {
    _mm256_storeu_ps(c + r * ldc, acc[r][0]);
    _mm256_storeu_ps(c + r * ldc + 8, acc[r][1]);
  }
}

// Differs from the AVX2 form in tile size and in fetching two cache lines per row: 32 floats are
// 128 bytes, and one line holds 64.
template <bool Prefetch>
__attribute__((target("avx512f"))) void rows_kernel_avx512(size_t kc, const float* a, const float* const* b,
                                                            size_t col, float* c, size_t ldc, bool load,
                                                            const RowsEpilogue* last) {
  constexpr size_t kMr = 8;
  __m512 acc[kMr][2];
#pragma GCC unroll 8
  for (size_t r = 0; r < kMr; ++r) {
    acc[r][0] = load ? _mm512_loadu_ps(c + r * ldc) : _mm512_setzero_ps();
    acc[r][1] = load ? _mm512_loadu_ps(c + r * ldc + 16) : _mm512_setzero_ps();
  }
  for (size_t kk = 0; kk < kc; ++kk, a += kMr) {
    const float* br = b[kk] + col;
    // Rows far apart (whole input planes) are each a stream of their own, more than the hardware
    // prefetcher follows: fetch this row's part for the tile two panels on. A prefetch never
    // faults, past a row's end too.
    if constexpr (Prefetch) {
      _mm_prefetch(reinterpret_cast<const char*>(br + 64), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(br + 80), _MM_HINT_T0);
    }
    const __m512 b0 = _mm512_loadu_ps(br);
    const __m512 b1 = _mm512_loadu_ps(br + 16);
#pragma GCC unroll 8
    for (size_t r = 0; r < kMr; ++r) {
      const __m512 av = _mm512_set1_ps(a[r]);
      acc[r][0] = _mm512_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(av, b1, acc[r][1]);
    }
  }
  if (last != nullptr) {
    const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 8
    for (size_t r = 0; r < kMr; ++r) {
      if (last->bias != nullptr) {
        const __m512 bv = _mm512_set1_ps(last->bias[r]);
        acc[r][0] = _mm512_add_ps(acc[r][0], bv);
        acc[r][1] = _mm512_add_ps(acc[r][1], bv);
      }
      if (last->relu) {
        // The masked form: GCC 12 warns about the unmasked one's undefined pass-through operand.
        acc[r][0] = _mm512_mask_max_ps(acc[r][0], 0xFFFF, acc[r][0], zero);
        // The mask 0xFFFF selects all 16 lanes, so the result is that of the plain maximum. Zero
        // stays the second operand here too, which is what turns NaN into 0.
        acc[r][1] = _mm512_mask_max_ps(acc[r][1], 0xFFFF, acc[r][1], zero);
      }
    }
  }
#pragma GCC unroll 8
  for (size_t r = 0; r < kMr; ++r) {
    _mm512_storeu_ps(c + r * ldc, acc[r][0]);
    _mm512_storeu_ps(c + r * ldc + 16, acc[r][1]);
  }
}

// The AVX2 tile of 4 rows and 24 columns: as many sums in registers as the 6 x 16 one, and a
// height that the convolutions' filter counts (multiples of 4 and 8) fill without idle rows.
template <bool Prefetch>
__attribute__((target("avx2,fma"))) void rows_kernel_avx2_4x24(size_t kc, const float* a, const float* const* b,
                                                                size_t col, float* c, size_t ldc, bool load,
                                                                const RowsEpilogue* last) {
  // Twelve sums, three vectors of B and one broadcast value of A fill all 16 AVX2 registers, so
  // this loop has none left for a further live vector.
  constexpr size_t kMr = 4;
  constexpr size_t kVectors = 3;
  __m256 acc[kMr][kVectors];
#pragma GCC unroll 4
  for (size_t r = 0; r < kMr; ++r) {
#pragma GCC unroll 3
    for (size_t v = 0; v < kVectors; ++v) acc[r][v] = load ? _mm256_loadu_ps(c + r * ldc + 8 * v) : _mm256_setzero_ps();
  }
  for (size_t kk = 0; kk < kc; ++kk, a += kMr) {
    const float* br = b[kk] + col;
    // This row's part for the tile two panels on, as in the other tiles.
    if constexpr (Prefetch) {
      _mm_prefetch(reinterpret_cast<const char*>(br + 48), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(br + 64), _MM_HINT_T0);
    }
    const __m256 b0 = _mm256_loadu_ps(br);
    const __m256 b1 = _mm256_loadu_ps(br + 8);
    const __m256 b2 = _mm256_loadu_ps(br + 16);
#pragma GCC unroll 4
    for (size_t r = 0; r < kMr; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r);
      acc[r][0] = _mm256_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(av, b1, acc[r][1]);
      acc[r][2] = _mm256_fmadd_ps(av, b2, acc[r][2]);
    }
  }
  if (last != nullptr) {
    const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 4
    for (size_t r = 0; r < kMr; ++r) {
#pragma GCC unroll 3
      for (size_t v = 0; v < kVectors; ++v) {
        if (last->bias != nullptr) acc[r][v] = _mm256_add_ps(acc[r][v], _mm256_set1_ps(last->bias[r]));
        if (last->relu) acc[r][v] = _mm256_max_ps(acc[r][v], zero);
      }
    }
  }
#pragma GCC unroll 4
  for (size_t r = 0; r < kMr; ++r) {
#pragma GCC unroll 3
    for (size_t v = 0; v < kVectors; ++v) _mm256_storeu_ps(c + r * ldc + 8 * v, acc[r][v]);
  }
}

// Rows of A that a tile of mr rows computes beyond m.
size_t idle_rows(size_t m, size_t mr) { return (m + mr - 1) / mr * mr - m; }

// The 4 x 24 AVX2 tile where it leaves no more rows idle than the 6 x 16 one.
bool four_row_tile(MathPath path, size_t m) { return path == MathPath::Avx2 && idle_rows(m, 4) <= idle_rows(m, 6); }

// Must choose by the same test as rows_panel_shape, since A is packed to that height. On AVX2, m =
// 8 leaves 0 rows idle in tiles of 4 and 4 in tiles of 6, so the 4 x 24 tile runs; m = 6 leaves 2
// and 0, so the 6 x 16 one does; a tie such as m = 12 goes to 4 x 24. The portable kernel ignores
// far_rows.
RowsKernel rows_kernel_for(MathPath path, size_t m, bool far_rows) {
  switch (path) {
    case MathPath::Avx512: return far_rows ? rows_kernel_avx512<true> : rows_kernel_avx512<false>;
    case MathPath::Avx2:
      if (four_row_tile(path, m)) return far_rows ? rows_kernel_avx2_4x24<true> : rows_kernel_avx2_4x24<false>;
      return far_rows ? rows_kernel_avx2<true> : rows_kernel_avx2<false>;
    case MathPath::Portable: break;
  }
  return rows_kernel_portable<6, 16>;
}

// The one source of tile sizes for fully packed products: both the packing functions and the
// drivers ask it. Portable and AVX2 share the 6 x 16 layout, while AVX-512 panels are laid out
// differently and cannot be read by the other two.
KernelShape kernel_for(MathPath path) {
  switch (path) {
    case MathPath::Avx512: return {8, 32, kernel_avx512};
    case MathPath::Avx2: return {6, 16, kernel_avx2};
    case MathPath::Portable: break;
  }
  return {6, 16, kernel_portable<6, 16>};
}

// ---- packing ----

// A[mc x kc] as panels of mr rows, each panel kc groups of mr values; rows past mc are 0.
void pack_a(const float* a, size_t lda, size_t mc, size_t kc, size_t mr, float* out) {
  // The output takes mc rounded up to a multiple of mr, times kc. With mc = 10 and mr = 6 that is
  // two panels, the second with 4 real rows and 2 of zeros, or 12 * kc floats.
  for (size_t p = 0; p < mc; p += mr) {
    const size_t rows = std::min(mr, mc - p);
    for (size_t kk = 0; kk < kc; ++kk) {
      for (size_t r = 0; r < rows; ++r) out[r] = a[(p + r) * lda + kk];
      // Zero rows let the kernel run at its full height without reading past A. Their sums land in
      // tile rows that the caller drops.
      for (size_t r = rows; r < mr; ++r) out[r] = 0.0F;
      out += mr;
    }
  }
}

// B[kc x nc] as panels of nr columns, each panel kc rows of nr values; columns past nc are 0.
void pack_b(const float* b, size_t ldb, size_t kc, size_t nc, size_t nr, float* out) {
  for (size_t j = 0; j < nc; j += nr) {
    const size_t cols = std::min(nr, nc - j);
    for (size_t kk = 0; kk < kc; ++kk) {
      const float* src = b + kk * ldb + j;
      std::memcpy(out, src, cols * sizeof(float));
      // Only the columns that exist are copied, so nothing past nc is read from B. With nc = 20
      // and nr = 16 the second panel's rows hold 4 values and 12 zeros.
      if (cols < nr) std::memset(out + cols, 0, (nr - cols) * sizeof(float));
      out += nr;
    }
  }
}

// Scratch for packed panels, kept between calls so that repeated products do not allocate each
// time. The contents mean nothing from one call to the next.
struct Buffers {
  std::vector<float> a, b;
};

// Each thread has its own pair, so products on different threads never share packing space. A
// second product started on the same thread before the first ends would overwrite its panels.
Buffers& buffers() {
  thread_local Buffers b;
  return b;
}

}  // namespace

// AVX-512 also demands AVX2 with FMA, because the integer product, the exponential family and
// LeakyRelu run their AVX2 forms on any path that is not portable. A path outside the enumerators
// counts as unsupported.
bool math_path_supported(MathPath path) {
  switch (path) {
    case MathPath::Portable: return true;
    case MathPath::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case MathPath::Avx512: return __builtin_cpu_supports("avx512f") && math_path_supported(MathPath::Avx2);
  }
  return false;
}

namespace {

constexpr int kUnpinned = -1;
// One pin for the whole process: setting it changes the path that every thread gets from
// math_path(), not just the thread that set it.
std::atomic<int> pinned_path{kUnpinned};

// The CPU is asked once, on the first call, and the answer kept; initialising a function's static
// is thread-safe in C++.
MathPath widest_math_path() {
  static const MathPath widest = math_path_supported(MathPath::Avx512) ? MathPath::Avx512
                                 : math_path_supported(MathPath::Avx2) ? MathPath::Avx2
                                                                       : MathPath::Portable;
  return widest;
}

}  // namespace

// Relaxed order is enough because the value stands alone: no other data is published with it, so a
// thread sees either the old path or the new one.
MathPath math_path() {
  const int pinned = pinned_path.load(std::memory_order_relaxed);
  return pinned == kUnpinned ? widest_math_path() : static_cast<MathPath>(pinned);
}

// The previous value is saved before anything is stored. An unsupported path leaves the current
// pin in place without an error, so a caller that needs a given path must check
// math_path_supported itself.
MathPathPin::MathPathPin(MathPath path) : previous_(pinned_path.load(std::memory_order_relaxed)) {
  if (math_path_supported(path)) pinned_path.store(static_cast<int>(path), std::memory_order_relaxed);
}

// Puts back what was there when this pin began, which may be another pin. Nested pins unwind
// correctly only if they end in the reverse order of their start.
MathPathPin::~MathPathPin() { pinned_path.store(previous_, std::memory_order_relaxed); }

// Sets C to A * B, or adds the product to C if accumulate is set. The strides lda, ldb and ldc
// count elements between rows. The path is not checked here: it must be one that the CPU supports,
// as math_path() returns.
void gemm_with(MathPath path, size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb,
               float* c, size_t ldc, bool accumulate) {
  if (m == 0 || n == 0) return;
  // An empty sum is 0, so C must still be written when not accumulating; leaving early without
  // this would keep its stale contents.
  if (k == 0) {
    if (!accumulate) {
      for (size_t r = 0; r < m; ++r) std::fill(c + r * ldc, c + r * ldc + n, 0.0F);
    }
    return;
  }
  const KernelShape ks = kernel_for(path);
  // Sixteen panels of A per block, 96 or 128 rows. As a multiple of mr it confines padded rows to
  // the last block.
  const size_t mc_max = ks.mr * 16;
  Buffers& buf = buffers();
  // Sizes are rounded up to whole panels because the packing pads the last one. With n = 100 and
  // nr = 16 that makes 7 panels, so 112 columns of 256 terms.
  buf.b.resize(kKc * ((std::min(n, kNc) + ks.nr - 1) / ks.nr) * ks.nr);
  buf.a.resize(kKc * ((std::min(m, mc_max) + ks.mr - 1) / ks.mr) * ks.mr);
  // Room for the largest tile, 8 x 32; smaller tiles use the front of it. A bigger kernel would
  // need this array to grow with it.
  float tile[8 * 32];
  for (size_t jc = 0; jc < n; jc += kNc) {
    const size_t nc = std::min(kNc, n - jc);
    for (size_t pc = 0; pc < k; pc += kKc) {
      const size_t kc = std::min(kKc, k - pc);
      // The first block of terms starts C afresh unless the caller accumulates, and later blocks
      // must add to it. With k = 600 and accumulate false, load is false at pc = 0 and true at 256
      // and 512.
      const bool load = accumulate || pc > 0;
      // B is packed once per block of terms and then used by every block of A's rows below, so
      // this call has to stay outside the loop over ic.
      pack_b(b + pc * ldb + jc, ldb, kc, nc, ks.nr, buf.b.data());
      for (size_t ic = 0; ic < m; ic += mc_max) {
        const size_t mc = std::min(mc_max, m - ic);
        pack_a(a + ic * lda + pc, lda, mc, kc, ks.mr, buf.a.data());
        for (size_t jr = 0; jr < nc; jr += ks.nr) {
          const size_t cols = std::min(ks.nr, nc - jr);
          // Panels lie one after the other, each kc * nr floats, and jr is a multiple of nr. For
          // jr = 32, nr = 16 and kc = 256 the third panel starts at 2 * 256 * 16 = 8192.
          const float* bp = buf.b.data() + (jr / ks.nr) * kc * ks.nr;
          for (size_t ir = 0; ir < mc; ir += ks.mr) {
            const size_t rows = std::min(ks.mr, mc - ir);
            const float* ap = buf.a.data() + (ir / ks.mr) * kc * ks.mr;
            float* cp = c + (ic + ir) * ldc + jc + jr;
            if (rows == ks.mr && cols == ks.nr) {
              ks.run(kc, ap, bp, cp, ldc, load);
              continue;
            }
            // An edge tile: the same sums in a full tile of scratch, the part that exists copied.
            std::fill(tile, tile + ks.mr * ks.nr, 0.0F);
            // Only the elements that exist are read from C, since the full tile would reach past
            // its edge. Lanes for the missing rows and columns do not mix with the others, so
            // whatever they compute is dropped without affecting the result.
            if (load) {
              for (size_t r = 0; r < rows; ++r) std::memcpy(tile + r * ks.nr, cp + r * ldc, cols * sizeof(float));
            }
            // The tile's own width stands in for ldc here, so that its rows lie end to end as the
            // copies around this call expect.
            ks.run(kc, ap, bp, tile, ks.nr, load);
            for (size_t r = 0; r < rows; ++r) std::memcpy(cp + r * ldc, tile + r * ks.nr, cols * sizeof(float));
          }
        }
      }
    }
  }
}

void gemm(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc,
          bool accumulate) {
  gemm_with(math_path(), m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

PanelShape panel_shape(MathPath path) {
  const KernelShape ks = kernel_for(path);
  return {ks.mr, ks.nr};
}

// Packs all k terms into one run per panel, not in blocks of kKc. The caller provides m rounded up
// to a multiple of mr, times k floats, and must pass the same path to gemm_packed.
void pack_a_panels(MathPath path, size_t m, size_t k, const float* a, size_t lda, float* out) {
  pack_a(a, lda, m, k, kernel_for(path).mr, out);
}

void pack_b_panels(MathPath path, size_t k, size_t n, const float* b, size_t ldb, float* out) {
  pack_b(b, ldb, k, n, kernel_for(path).nr, out);
}

// Depends on m as well as on the path, unlike panel_shape. On AVX2, m = 8 gives 4 x 24 where
// panel_shape gives 6 x 16.
PanelShape rows_panel_shape(MathPath path, size_t m) {
  if (four_row_tile(path, m)) return {4, 24};
  return panel_shape(path);
}

// The partner of gemm_packed_rows: both derive the panel height from path and m, so both need the
// same values. Panels from pack_a_panels fit only where the two heights happen to agree.
void pack_a_rows_panels(MathPath path, size_t m, size_t k, const float* a, size_t lda, float* out) {
  pack_a(a, lda, m, k, rows_panel_shape(path, m).mr, out);
}

// Both operands packed over all of k: the block of terms [pc, pc + kc) of a panel starts pc groups in.
void gemm_packed(MathPath path, size_t m, size_t n, size_t k, const float* pa, const float* pb, float* c, size_t ldc,
                 bool accumulate) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    if (!accumulate) {
      for (size_t r = 0; r < m; ++r) std::fill(c + r * ldc, c + r * ldc + n, 0.0F);
    }
    return;
  }
  const KernelShape ks = kernel_for(path);
  float tile[8 * 32];
  // The packed operands are only read and the scratch tile is local, so several threads can share
  // them as long as each writes its own part of C.
  for (size_t pc = 0; pc < k; pc += kKc) {
    const size_t kc = std::min(kKc, k - pc);
    const bool load = accumulate || pc > 0;
    for (size_t jr = 0; jr < n; jr += ks.nr) {
      const size_t cols = std::min(ks.nr, n - jr);
      // The distance between panels is k * nr, the whole packed length, and not kc * nr as in
      // gemm_with. For jr = 16, nr = 16, k = 600 and pc = 256 the block starts at 9600 + 4096 =
      // 13696.
      const float* bp = pb + (jr / ks.nr) * k * ks.nr + pc * ks.nr;
      for (size_t ir = 0; ir < m; ir += ks.mr) {
        const size_t rows = std::min(ks.mr, m - ir);
        const float* ap = pa + (ir / ks.mr) * k * ks.mr + pc * ks.mr;
        float* cp = c + ir * ldc + jr;
        if (rows == ks.mr && cols == ks.nr) {
          ks.run(kc, ap, bp, cp, ldc, load);
          continue;
        }
        std::fill(tile, tile + ks.mr * ks.nr, 0.0F);
        if (load) {
          for (size_t r = 0; r < rows; ++r) std::memcpy(tile + r * ks.nr, cp + r * ldc, cols * sizeof(float));
        }
        ks.run(kc, ap, bp, tile, ks.nr, load);
        for (size_t r = 0; r < rows; ++r) std::memcpy(cp + r * ldc, tile + r * ks.nr, cols * sizeof(float));
      }
    }
  }
}

// Full column panels read B's rows in place; the last, narrower panel is copied out with zeros
// past n (so that no read goes past a row's end) and read through row pointers of its own.
void gemm_packed_rows(MathPath path, size_t m, size_t n, size_t k, const float* pa, const float* const* brows,
                      float* c, size_t ldc, bool accumulate, const RowsEpilogue& epilogue, bool far_rows) {
  if (m == 0 || n == 0) return;
  const bool finish = epilogue.bias != nullptr || epilogue.relu;
  // With no terms the sum is 0 or the old C, yet bias and Relu still apply, so this case cannot
  // simply fill with zeros.
  if (k == 0) {
    for (size_t r = 0; r < m; ++r) {
      for (size_t j = 0; j < n; ++j) {
        float v = accumulate ? c[r * ldc + j] : 0.0F;
        if (epilogue.bias != nullptr) v += epilogue.bias[r];
        if (epilogue.relu) v = v > 0.0F ? v : 0.0F;
        c[r * ldc + j] = v;
      }
    }
    return;
  }
  const PanelShape ks = rows_panel_shape(path, m);
  const RowsKernel rows_run = rows_kernel_for(path, m, far_rows);
  // The columns that whole panels cover. With n = 100 and nr = 24 this is 96, and the 4 columns
  // left go through the copied tail panel.
  const size_t full = n / ks.nr * ks.nr;
  thread_local std::vector<float> tail_panel;
  thread_local std::vector<const float*> tail_rows;
  if (full < n) {
    tail_panel.resize(std::min(k, kKc) * ks.nr);
    tail_rows.resize(std::min(k, kKc));
    // The pointers are set anew on every call: resize may have moved the panel, and the row width
    // nr can differ from the last call on this thread.
    for (size_t kk = 0; kk < tail_rows.size(); ++kk) tail_rows[kk] = tail_panel.data() + kk * ks.nr;
  }
  float tile[8 * 32];
  for (size_t pc = 0; pc < k; pc += kKc) {
    const size_t kc = std::min(kKc, k - pc);
    const bool load = accumulate || pc > 0;
    for (size_t jr = 0; jr < n; jr += ks.nr) {
      const size_t cols = std::min(ks.nr, n - jr);
      const bool in_place = jr < full;
      // The tail is copied again for every block of terms, because the panel holds one block only.
      // It is done before the loop over A's rows, which all reuse it.
      if (!in_place) {
        for (size_t kk = 0; kk < kc; ++kk) {
          float* dst = tail_panel.data() + kk * ks.nr;
          std::memcpy(dst, brows[pc + kk] + jr, cols * sizeof(float));
          std::fill(dst + cols, dst + ks.nr, 0.0F);
        }
      }
      // Rows read in place start at term pc and at column jr of the caller's memory. The copied
      // tail holds just this block and this panel, so it starts at row 0 and column 0.
      const float* const* b = in_place ? brows + pc : tail_rows.data();
      const size_t col = in_place ? jr : 0;
      for (size_t ir = 0; ir < m; ir += ks.mr) {
        const size_t rows = std::min(ks.mr, m - ir);
        const float* ap = pa + (ir / ks.mr) * k * ks.mr + pc * ks.mr;
        float* cp = c + ir * ldc + jr;
        // Bias and Relu go on with the last block of terms, while the tile is in registers.
        RowsEpilogue here{epilogue.bias != nullptr ? epilogue.bias + ir : nullptr, epilogue.relu};
        // Applied to a partial sum, Relu would change the result: if the first block leaves -3 and
        // the second adds 5, the right answer is 2, but clamping after the first gives 5. Bias
        // would likewise be added once per block.
        const RowsEpilogue* last = finish && pc + kc == k ? &here : nullptr;
        if (rows == ks.mr && cols == ks.nr) {
          rows_run(kc, ap, b, col, cp, ldc, load, last);
          continue;
        }
        // An edge tile: the same sums in a full tile of scratch, the part that exists copied.
        std::fill(tile, tile + ks.mr * ks.nr, 0.0F);
        if (load) {
          for (size_t r = 0; r < rows; ++r) std::memcpy(tile + r * ks.nr, cp + r * ldc, cols * sizeof(float));
        }
        // No epilogue goes to the kernel here: it reads a bias for every row of a full tile, which
        // would run past the end of the caller's bias when some rows do not exist. The loop below
        // applies it to the real elements alone.
        rows_run(kc, ap, b, col, tile, ks.nr, load, nullptr);
        for (size_t r = 0; r < rows; ++r) {
          float* dst = cp + r * ldc;
          std::memcpy(dst, tile + r * ks.nr, cols * sizeof(float));
          if (last == nullptr) continue;
          for (size_t j = 0; j < cols; ++j) {
            float v = dst[j];
            if (here.bias != nullptr) v += here.bias[r];
            if (here.relu) v = v > 0.0F ? v : 0.0F;
            dst[j] = v;
          }
        }
      }
    }
  }
}

// ---- the integer product ----
//
// 16-bit operands (quantised values less their zero points fit), 32-bit sums: a pair of terms per
// multiply-add instruction, so A and B are packed with consecutive k side by side. Integer sums are
// exact in any order; past 2^31 they wrap, as two's complement does.
namespace {

// Being even, it keeps both terms of a pair in one block, so an odd count can arise only in the
// last block.
constexpr size_t kKc16 = 512;  // even
constexpr size_t kMr16 = 6;
constexpr size_t kNr16 = 16;

using Kernel16 = void (*)(size_t pairs, const int16_t* a, const int16_t* b, int32_t* c, size_t ldc, bool load);

// Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic, which wraps
// like the vector addition.
int32_t wrapping_add(int32_t x, int32_t y) {
  return static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
}

void kernel16_portable(size_t pairs, const int16_t* a, const int16_t* b, int32_t* c, size_t ldc, bool load) {
  int32_t acc[kMr16][kNr16];
  for (size_t r = 0; r < kMr16; ++r) {
    for (size_t j = 0; j < kNr16; ++j) acc[r][j] = load ? c[r * ldc + j] : 0;
  }
  for (size_t p = 0; p < pairs; ++p, a += 2 * kMr16, b += 2 * kNr16) {
    for (size_t r = 0; r < kMr16; ++r) {
      for (size_t j = 0; j < kNr16; ++j) {
        // Two products of -32768 by -32768 add up to 2^31, one more than an int32_t holds. The
        // pair is therefore summed in 64 bits and then cut to 32, which gives -2^31, the value the
        // vector instruction yields too.
        const int64_t pair = int64_t{a[2 * r]} * b[2 * j] + int64_t{a[2 * r + 1]} * b[2 * j + 1];
        acc[r][j] = wrapping_add(acc[r][j], static_cast<int32_t>(static_cast<uint32_t>(pair)));
      }
    }
  }
  for (size_t r = 0; r < kMr16; ++r) {
    for (size_t j = 0; j < kNr16; ++j) c[r * ldc + j] = acc[r][j];
  }
}

__attribute__((target("avx2"))) void kernel16_avx2(size_t pairs, const int16_t* a, const int16_t* b, int32_t* c,
                                                    size_t ldc, bool load) {
  __m256i acc[kMr16][2];
#pragma GCC unroll 6
  for (size_t r = 0; r < kMr16; ++r) {
    acc[r][0] = load ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + r * ldc)) : _mm256_setzero_si256();
    acc[r][1] = load ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + r * ldc + 8)) : _mm256_setzero_si256();
  }
  for (size_t p = 0; p < pairs; ++p, a += 2 * kMr16, b += 2 * kNr16) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 16));
#pragma GCC unroll 6
    for (size_t r = 0; r < kMr16; ++r) {
      int32_t both;
      // Two neighbouring 16-bit values of a row are loaded as one 32-bit unit and repeated in
      // every lane, so each column's pair of B meets the same pair of A. memcpy avoids an
      // unaligned or wrongly typed read.
      std::memcpy(&both, a + 2 * r, sizeof both);
      const __m256i av = _mm256_set1_epi32(both);
      acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(av, b0));
      acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(av, b1));
    }
  }
#pragma GCC unroll 6
  for (size_t r = 0; r < kMr16; ++r) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + r * ldc), acc[r][0]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + r * ldc + 8), acc[r][1]);
  }
}

// A[mc x kc] as panels of kMr16 rows, each k pair of a row side by side; 0 past the ends.
void pack_a16(const int16_t* a, size_t lda, size_t mc, size_t kc, int16_t* out) {
  // An odd count is rounded up and the missing partner filled with 0: kc = 5 gives 3 pairs, the
  // last being the fifth term and a zero that adds nothing.
  const size_t pairs = (kc + 1) / 2;
  for (size_t p0 = 0; p0 < mc; p0 += kMr16) {
    for (size_t q = 0; q < pairs; ++q) {
      for (size_t r = 0; r < kMr16; ++r) {
        const bool row = p0 + r < mc;
        out[2 * r] = row ? a[(p0 + r) * lda + 2 * q] : int16_t{0};
        out[2 * r + 1] = row && 2 * q + 1 < kc ? a[(p0 + r) * lda + 2 * q + 1] : int16_t{0};
      }
      out += 2 * kMr16;
    }
  }
}

// B[kc x nc] as panels of kNr16 columns, rows 2q and 2q + 1 of a column side by side.
void pack_b16(const int16_t* b, size_t ldb, size_t kc, size_t nc, int16_t* out) {
  const size_t pairs = (kc + 1) / 2;
  for (size_t j0 = 0; j0 < nc; j0 += kNr16) {
    const size_t cols = std::min(kNr16, nc - j0);
    for (size_t q = 0; q < pairs; ++q) {
      const int16_t* r0 = b + 2 * q * ldb + j0;
      // With an odd kc the last pair has no second row in B. The null pointer marks that, and
      // zeros are written instead of reading a row past the block.
      const int16_t* r1 = 2 * q + 1 < kc ? r0 + ldb : nullptr;
      size_t j = 0;
      for (; j < cols; ++j) {
        out[2 * j] = r0[j];
        out[2 * j + 1] = r1 != nullptr ? r1[j] : int16_t{0};
      }
      for (; j < kNr16; ++j) out[2 * j] = out[2 * j + 1] = 0;
      out += 2 * kNr16;
    }
  }
}

struct Buffers16 {
  std::vector<int16_t> a, b;
};

}  // namespace

// Always overwrites C; there is no accumulate option. The AVX-512 path runs the AVX2 kernel too,
// and both kernels share one tile size, so the packing does not depend on the path.
void gemm_s16_with(MathPath path, size_t m, size_t n, size_t k, const int16_t* a, size_t lda, const int16_t* b,
                   size_t ldb, int32_t* c, size_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (size_t r = 0; r < m; ++r) std::fill(c + r * ldc, c + r * ldc + n, 0);
    return;
  }
  const Kernel16 run = path == MathPath::Portable ? kernel16_portable : kernel16_avx2;
  const size_t mc_max = kMr16 * 16;
  thread_local Buffers16 buf;
  buf.b.resize(kKc16 * ((std::min(n, kNc) + kNr16 - 1) / kNr16) * kNr16);
  buf.a.resize(kKc16 * ((std::min(m, mc_max) + kMr16 - 1) / kMr16) * kMr16);
  int32_t tile[kMr16 * kNr16];
  for (size_t jc = 0; jc < n; jc += kNc) {
    const size_t nc = std::min(kNc, n - jc);
    for (size_t pc = 0; pc < k; pc += kKc16) {
      const size_t kc = std::min(kKc16, k - pc);
      const size_t pairs = (kc + 1) / 2;
      const bool load = pc > 0;
      pack_b16(b + pc * ldb + jc, ldb, kc, nc, buf.b.data());
      for (size_t ic = 0; ic < m; ic += mc_max) {
        const size_t mc = std::min(mc_max, m - ic);
        pack_a16(a + ic * lda + pc, lda, mc, kc, buf.a.data());
        for (size_t jr = 0; jr < nc; jr += kNr16) {
          const size_t cols = std::min(kNr16, nc - jr);
          // The panel length is pairs * 2, not kc, because packing rounds an odd kc up: for kc = 5
          // a panel takes 6 * 16 values. Using kc would point into the middle of the panel before.
          const int16_t* bp = buf.b.data() + (jr / kNr16) * pairs * 2 * kNr16;
          for (size_t ir = 0; ir < mc; ir += kMr16) {
            const size_t rows = std::min(kMr16, mc - ir);
            const int16_t* ap = buf.a.data() + (ir / kMr16) * pairs * 2 * kMr16;
            int32_t* cp = c + (ic + ir) * ldc + jc + jr;
            if (rows == kMr16 && cols == kNr16) {
              run(pairs, ap, bp, cp, ldc, load);
              continue;
            }
            // An edge tile goes through scratch as in the float product: only existing elements
            // are read from C and written back.
            std::fill(tile, tile + kMr16 * kNr16, 0);
            if (load) {
              for (size_t r = 0; r < rows; ++r) std::memcpy(tile + r * kNr16, cp + r * ldc, cols * sizeof(int32_t));
            }
            run(pairs, ap, bp, tile, kNr16, load);
            for (size_t r = 0; r < rows; ++r) std::memcpy(cp + r * ldc, tile + r * kNr16, cols * sizeof(int32_t));
          }
        }
      }
    }
  }
}

void gemm_s16(size_t m, size_t n, size_t k, const int16_t* a, size_t lda, const int16_t* b, size_t ldb, int32_t* c,
              size_t ldc) {
  gemm_s16_with(math_path(), m, n, k, a, lda, b, ldb, c, ldc);
}

// ---- e^x, tanh and the logistic function ----
//
// e^x as 2^n e^r with n = round(x log2 e) and |r| <= ln 2 / 2, e^r by its polynomial; every step a
// single-rounded operation that the vector and scalar forms share.
namespace {

// Inputs above this are clamped to it, so even +infinity gives about 1.65e38 and not infinity. At
// the limit n is 127, the largest exponent of a finite float.
constexpr float kExpHi = 88.0F;  // 2^n stays a finite float
// Inputs below are clamped as well and give about 1.18e-38, never 0. At the limit n is -126, the
// smallest exponent of a normal float.
constexpr float kExpLo = -87.3365478515625F;  // e^x is a normal float above this
constexpr float kLog2e = 1.44269504088896341F;
// ln 2 in two parts, whose sum is closer to it than one float could be; the second is negative.
// Subtracting n times each in turn keeps the low bits of r that a single constant would lose.
constexpr float kLn2Hi = 0.693359375F;
constexpr float kLn2Lo = -2.12194440e-4F;
constexpr float kP0 = 1.9875691500E-4F;
constexpr float kP1 = 1.3981999507E-3F;
constexpr float kP2 = 8.3334519073E-3F;
constexpr float kP3 = 4.1665795894E-2F;
constexpr float kP4 = 1.6666665459E-1F;
constexpr float kP5 = 5.0000001201E-1F;

float exp_scalar(float x) {
  // NaN has to leave here: the clamp below would not reliably keep it, and turning it into an
  // integer further down is undefined.
  if (std::isnan(x)) return x;
  x = std::min(std::max(x, kExpLo), kExpHi);
  // With the default rounding mode this rounds ties to even, like the explicit mode in exp_avx2.
  // For x = 1 it gives n = 1 and r = 0.3069, and the result is 1.3591 * 2 = 2.718.
  const float n = std::nearbyint(x * kLog2e);
  float r = std::fma(n, -kLn2Hi, x);
  r = std::fma(n, -kLn2Lo, r);
  float p = std::fma(kP0, r, kP1);
  p = std::fma(p, r, kP2);
  p = std::fma(p, r, kP3);
  p = std::fma(p, r, kP4);
  p = std::fma(p, r, kP5);
  const float r2 = r * r;
  p = std::fma(p, r2, r);
  p = p + 1.0F;
  // Builds the float 2^n directly from its exponent field, which is stored with 127 added: n = 1
  // gives 128, the exponent of 2.0. The clamp keeps n within -126 to 127, so the field stays
  // within 1 to 254, the range of normal floats.
  const auto bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// tanh: an odd polynomial near 0 (where 1 - 2 / (e^2x + 1) would cancel), that form elsewhere.
constexpr float kTanhSmall = 0.625F;
constexpr float kT0 = -5.70498872745E-3F;
constexpr float kT1 = 2.06390887954E-2F;
constexpr float kT2 = -5.37397155531E-2F;
constexpr float kT3 = 1.33314422036E-1F;
constexpr float kT4 = -3.33332819422E-1F;

float tanh_scalar(float x) {
  if (std::isnan(x)) return x;
  const float ax = std::fabs(x);
  if (ax < kTanhSmall) {
    const float z = x * x;
    float p = std::fma(kT0, z, kT1);
    p = std::fma(p, z, kT2);
    p = std::fma(p, z, kT3);
    p = std::fma(p, z, kT4);
    // The polynomial yields only the correction to x, added in one rounding. For tiny inputs the
    // correction vanishes and x itself comes back.
    return std::fma(p * z, x, x);
  }
  // Working on |x| and copying the sign back makes the result exactly odd. For |x| = 1, e is 7.389
  // and t is 1 - 2 / 8.389 = 0.7616; for large inputs the quotient is lost in rounding and t is
  // exactly 1.
  const float e = exp_scalar(2.0F * ax);
  const float t = 1.0F - 2.0F / (e + 1.0F);
  return std::copysign(t, x);
}

float sigmoid_scalar(float x) { return 1.0F / (1.0F + exp_scalar(-x)); }

// Eight lanes of exp_scalar. The two must change together, step for step: the loops below use the
// scalar one for the last few elements, so any difference would make a result depend on an
// element's position.
__attribute__((target("avx2,fma"))) inline __m256 exp_avx2(__m256 x) {
  // Taken before the clamp, since the maximum replaces NaN with the lower limit and the trace of
  // it would be gone. The blend at the end puts the original NaN back.
  const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  const __m256 in = x;
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(kExpLo)), _mm256_set1_ps(kExpHi));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-kLn2Hi), x);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(-kLn2Lo), r);
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(kP0), r, _mm256_set1_ps(kP1));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP2));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP3));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP4));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP5));
  const __m256 r2 = _mm256_mul_ps(r, r);
  p = _mm256_fmadd_ps(p, r2, r);
  p = _mm256_add_ps(p, _mm256_set1_ps(1.0F));
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 y = _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
  return _mm256_blendv_ps(y, in, nan);
}

// Both forms of tanh are computed for all lanes and one is picked per lane, in place of
// tanh_scalar's branch. A lane's unused form may be inaccurate, but it is dropped.
__attribute__((target("avx2,fma"))) inline __m256 tanh_avx2(__m256 x) {
  const __m256 sign = _mm256_and_ps(x, _mm256_set1_ps(-0.0F));
  const __m256 ax = _mm256_andnot_ps(_mm256_set1_ps(-0.0F), x);
  const __m256 z = _mm256_mul_ps(x, x);
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(kT0), z, _mm256_set1_ps(kT1));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(kT2));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(kT3));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(kT4));
  const __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, z), x, x);
  const __m256 e = exp_avx2(_mm256_mul_ps(_mm256_set1_ps(2.0F), ax));
  const __m256 t = _mm256_sub_ps(_mm256_set1_ps(1.0F), _mm256_div_ps(_mm256_set1_ps(2.0F), _mm256_add_ps(e, _mm256_set1_ps(1.0F))));
  // Lanes that use this form have |x| of at least 0.625, so t is positive with a clear sign bit,
  // and OR-ing in the sign of x acts as copysign.
  const __m256 large = _mm256_or_ps(t, sign);
  const __m256 use_small = _mm256_cmp_ps(ax, _mm256_set1_ps(kTanhSmall), _CMP_LT_OQ);
  const __m256 y = _mm256_blendv_ps(large, small, use_small);
  return _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

__attribute__((target("avx2,fma"))) void exp_avx2_loop(float* v, size_t n) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) _mm256_storeu_ps(v + k, exp_avx2(_mm256_loadu_ps(v + k)));
  for (; k < n; ++k) v[k] = exp_scalar(v[k]);
}

__attribute__((target("avx2,fma"))) void tanh_avx2_loop(float* v, size_t n) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) _mm256_storeu_ps(v + k, tanh_avx2(_mm256_loadu_ps(v + k)));
  for (; k < n; ++k) v[k] = tanh_scalar(v[k]);
}

__attribute__((target("avx2,fma"))) void sigmoid_avx2_loop(float* v, size_t n) {
  size_t k = 0;
  const __m256 one = _mm256_set1_ps(1.0F);
  for (; k + 8 <= n; k += 8) {
    // Flipping the sign bit negates every lane, zeros included, as -x does in sigmoid_scalar.
    const __m256 e = exp_avx2(_mm256_xor_ps(_mm256_loadu_ps(v + k), _mm256_set1_ps(-0.0F)));
    _mm256_storeu_ps(v + k, _mm256_div_ps(one, _mm256_add_ps(one, e)));
  }
  for (; k < n; ++k) v[k] = sigmoid_scalar(v[k]);
}

// LeakyRelu without a branch: a sign that changes from one element to the next would mispredict
// about every other one. alpha * v is computed for every element and the one kept chosen.
void leaky_relu_portable(float* v, size_t n, float alpha) {
  for (size_t k = 0; k < n; ++k) {
    const float x = v[k];
    const float scaled = alpha * x;
    // NaN fails the comparison and takes the scaled value, which is NaN again. -0 counts as >= 0
    // and is kept unscaled.
    v[k] = x >= 0.0F ? x : scaled;
  }
}

__attribute__((target("avx2"))) void leaky_relu_avx2(float* v, size_t n, float alpha) {
  const __m256 a = _mm256_set1_ps(alpha);
  const __m256 zero = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 x = _mm256_loadu_ps(v + k);
    const __m256 keep = _mm256_cmp_ps(x, zero, _CMP_GE_OQ);  // false for NaN, as x >= 0 is
    _mm256_storeu_ps(v + k, _mm256_blendv_ps(_mm256_mul_ps(a, x), x, keep));
  }
  // The remainder, fewer than 8 elements, goes through the portable loop, which makes the same
  // choice with the same single product per element.
  leaky_relu_portable(v + k, n - k, alpha);
}

}  // namespace

void leaky_relu_in_place_with(MathPath path, float* v, size_t n, float alpha) {
  if (path != MathPath::Portable) return leaky_relu_avx2(v, n, alpha);
  leaky_relu_portable(v, n, alpha);
}

void leaky_relu_in_place(float* v, size_t n, float alpha) { leaky_relu_in_place_with(math_path(), v, n, alpha); }

// Any path but the portable one runs the AVX2 loop, AVX-512 included; there is no wider form. The
// same holds for the tanh, sigmoid and LeakyRelu entry points.
void exp_in_place_with(MathPath path, float* v, size_t n) {
  if (path != MathPath::Portable) return exp_avx2_loop(v, n);
  for (size_t k = 0; k < n; ++k) v[k] = exp_scalar(v[k]);
}

void tanh_in_place_with(MathPath path, float* v, size_t n) {
  if (path != MathPath::Portable) return tanh_avx2_loop(v, n);
  for (size_t k = 0; k < n; ++k) v[k] = tanh_scalar(v[k]);
}

void sigmoid_in_place_with(MathPath path, float* v, size_t n) {
  if (path != MathPath::Portable) return sigmoid_avx2_loop(v, n);
  for (size_t k = 0; k < n; ++k) v[k] = sigmoid_scalar(v[k]);
}

void exp_in_place(float* v, size_t n) { exp_in_place_with(math_path(), v, n); }
void tanh_in_place(float* v, size_t n) { tanh_in_place_with(math_path(), v, n); }
void sigmoid_in_place(float* v, size_t n) { sigmoid_in_place_with(math_path(), v, n); }

}  // namespace onnx_runner
