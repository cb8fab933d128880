#pragma once
// Rectangular assignment that maximises the total score: the Hungarian method with row and column
// potentials on the square matrix of negated scores, padded with zero-cost cells. O(n^3) with n the
// larger side. Ties go to the lowest column index; rows are inserted in index order.
#include <optional>
#include <vector>

namespace assignment {

// `scores`: rows of equal length (the first row's). For each row, its column or none (a row left
// on a padding column). No rows: empty; no columns: none for every row.
std::vector<std::optional<size_t>> solve_min_cost_assignment(const std::vector<std::vector<double>>& scores);

}  // namespace assignment
