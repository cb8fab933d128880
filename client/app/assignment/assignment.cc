/*
 * Solves the assignment by inserting one row at a time. Each insertion searches outward over the
 * cheapest reduced costs until it meets a free column, then shifts the matches along the path
 * found, so rows placed earlier may move but stay matched.
 */
#include "assignment/assignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace assignment {

std::vector<std::optional<size_t>> solve_min_cost_assignment(const std::vector<std::vector<double>>& scores) {
  const size_t rows = scores.size();
  if (rows == 0) return {};
  const size_t cols = scores.front().size();
  std::vector<std::optional<size_t>> out(rows);
  if (cols == 0) return out;

  const size_t n = std::max(rows, cols);
  auto cost = [&](size_t i, size_t j) -> double {  // 1-based
    if (i > rows || j > cols || j - 1 >= scores[i - 1].size()) return 0.0;
    // An undefined score can never be chosen over a defined one, and keeps the search finite.
    const double s = scores[i - 1][j - 1];
    return std::isfinite(s) ? -s : 1e300;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0);
  // p[j] is the row matched to column j, 0 while it is free; column 0 stands in for the row being
  // inserted. way[j] is the column the search came from.
  std::vector<size_t> p(n + 1, 0), way(n + 1, 0);
  for (size_t i = 1; i <= n; ++i) {
    p[0] = i;
    size_t j0 = 0;
    std::vector<double> minv(n + 1, kInf);
    std::vector<bool> used(n + 1, false);
    do {
      used[j0] = true;
      const size_t i0 = p[j0];
      double delta = kInf;
      size_t j1 = 0;
      for (size_t j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const double cur = cost(i0, j) - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (size_t j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    // Walks the path back to column 0, moving each row one step. For {{0.9, 0.8}, {0.85,
    // -1000000}}, inserting row 2 pushes row 1 to column 2 and takes column 1.
    do {
      const size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  // Padding rows and padding columns are left out here.
  for (size_t j = 1; j <= cols; ++j)
    if (p[j] >= 1 && p[j] <= rows) out[p[j] - 1] = j - 1;
  return out;
}

}  // namespace assignment
