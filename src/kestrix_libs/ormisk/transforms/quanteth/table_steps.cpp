// The non-template steps of the native tables' grouping: the median
// selection.
#include "native_tables.hpp"

namespace kx::quanteth {

namespace tables {

namespace {

// k-th smallest by in-place partitioning; which of two equal values (0.0
// and -0.0) lands at k follows from this exact swap sequence.
double kth_smallest(double *a, Ssize k, Ssize n) {
    Ssize left = 0, m = n - 1;
    while (left < m) {
        double x = a[k];
        Ssize i = left, j = m;
        while (true) {
            while (a[i] < x) ++i;
            while (x < a[j]) --j;
            if (i <= j) {
                std::swap(a[i], a[j]);
                ++i;
                --j;
            }
            if (i > j) break;
        }
        if (j < k) left = i;
        if (k < i) m = j;
    }
    return a[k];
}

}  // namespace

double median_of(double *a, Ssize n) {
    if (n == 0) return kNaN;
    if (n % 2) return kth_smallest(a, n / 2, n);
    double upper = kth_smallest(a, n / 2, n);
    // The selection leaves every value below n/2 no greater than upper, so the
    // lower middle is their largest; a zero's sign depends on the second
    // selection's swaps, so zeros still take it.
    double lower = a[0];
    for (Ssize i = 1; i < n / 2; ++i) lower = std::max(lower, a[i]);
    if (lower == 0.0) lower = kth_smallest(a, n / 2 - 1, n);
    return (upper + lower) / 2;
}

}  // namespace tables

}  // namespace kx::quanteth
