#pragma once
// The matrix product under the convolutions, matrix products and recurrences, and the vector
// forms of the transcendental element-wise functions.
//
// Every output element is its start value (0, or what C held) followed by one fused multiply-add
// per term in the order of k, whatever the processor: the AVX2 and AVX-512 kernels and the portable
// one give the same bits, and so does any split of the work into tiles.
#include <cstddef>
#include <cstdint>

namespace onnx_runner {

// C[m x n] = A[m x k] B[k x n], or C += A B with `accumulate`; row-major, each with its row stride.
void gemm(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc,
          bool accumulate);

// C[m x n] = A[m x k] B[k x n] in exact 32-bit integer sums (wrapping past 2^31) of 16-bit terms.
void gemm_s16(size_t m, size_t n, size_t k, const int16_t* a, size_t lda, const int16_t* b, size_t ldb, int32_t* c,
              size_t ldc);

// In place over n values: tanh, the logistic function, e^x. Within a few units in the last place
// of the exact value; the same bits on every processor.
void tanh_in_place(float* v, size_t n);
void sigmoid_in_place(float* v, size_t n);
void exp_in_place(float* v, size_t n);
// In place: v >= 0 ? v : alpha * v, the same bits on every processor.
void leaky_relu_in_place(float* v, size_t n, float alpha);

}  // namespace onnx_runner
