#pragma once
// The kernels of gemm.h by name, so that tests can hold each one the processor has against the
// portable one.
#include <cstddef>
#include <cstdint>

namespace onnx_runner {

enum class MathPath { Portable, Avx2, Avx512 };

// Whether the processor runs a path (Avx512 runs the AVX2 forms where it has none of its own).
bool math_path_supported(MathPath path);
// The path every kernel takes: the widest the processor has, chosen at the first call, or the one
// a MathPathPin holds.
MathPath math_path();

// While one lives, every kernel takes `path`, so that a test runs whole models on each path the
// processor has; a path it lacks is not pinned. Not while another thread runs kernels.
class MathPathPin {
 public:
  explicit MathPathPin(MathPath path);
  ~MathPathPin();
  MathPathPin(const MathPathPin&) = delete;
  MathPathPin& operator=(const MathPathPin&) = delete;

 private:
  int previous_;
};

void gemm_with(MathPath path, size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb,
               float* c, size_t ldc, bool accumulate);
// The register tile of a path: rows of A and columns of B per kernel call.
struct PanelShape {
  size_t mr;
  size_t nr;
};
PanelShape panel_shape(MathPath path);
// Operands packed once for several products: A [m x k] as panels of mr rows (round_up(m, mr) * k
// values), B [k x n] as panels of nr columns (k * round_up(n, nr) values: element (q, t) at
// (t / nr) * k * nr + q * nr + t % nr), zeros past the ends.
void pack_a_panels(MathPath path, size_t m, size_t k, const float* a, size_t lda, float* out);
void pack_b_panels(MathPath path, size_t k, size_t n, const float* b, size_t ldb, float* out);
// gemm_with over packed operands: the same bits.
void gemm_packed(MathPath path, size_t m, size_t n, size_t k, const float* pa, const float* pb, float* c, size_t ldc,
                 bool accumulate);

// The register tile of gemm_packed_rows for m rows: on the AVX2 path 4 x 24 where it leaves no more
// rows idle than the 6 x 16 one, the path's own tile otherwise; A for it packed in its panels.
PanelShape rows_panel_shape(MathPath path, size_t m);
void pack_a_rows_panels(MathPath path, size_t m, size_t k, const float* a, size_t lda, float* out);
// gemm_packed with B read in place and A packed by pack_a_rows_panels: row q of B is brows[q] (n
// values). The same bits; then, as each finished tile is written, bias[r] (if given) added to row
// r and Relu (v > 0 ? v : 0) applied: the bits of those steps done after the product. `far_rows` says the rows lie far apart (whole
// planes, not laid-out rows in cache): the kernel then prefetches each row ahead, same bits.
struct RowsEpilogue {
  const float* bias = nullptr;
  bool relu = false;
};
void gemm_packed_rows(MathPath path, size_t m, size_t n, size_t k, const float* pa, const float* const* brows,
                      float* c, size_t ldc, bool accumulate, const RowsEpilogue& epilogue = {},
                      bool far_rows = false);

// The integer product has a portable and an AVX2 form (Avx512 runs the AVX2 one).
void gemm_s16_with(MathPath path, size_t m, size_t n, size_t k, const int16_t* a, size_t lda, const int16_t* b,
                   size_t ldb, int32_t* c, size_t ldc);
// The element-wise functions have a portable and a vector form (Avx512 runs the Avx2 one).
void exp_in_place_with(MathPath path, float* v, size_t n);
void leaky_relu_in_place_with(MathPath path, float* v, size_t n, float alpha);
void tanh_in_place_with(MathPath path, float* v, size_t n);
void sigmoid_in_place_with(MathPath path, float* v, size_t n);

}  // namespace onnx_runner
