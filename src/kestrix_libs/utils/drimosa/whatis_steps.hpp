// The steps of type inference (numpy_whatis) and the working values of one
// call, shared by its topic files:
//   whatis.cpp          the call itself: arguments, decision, flags, statistics
//   whatis_numeric.cpp  bool, integer and float64 columns (the class in
//                       whatis_numeric.hpp, its markers in whatis_markers.hpp,
//                       its counts in whatis_counts.hpp and
//                       whatis_sorted_counts.hpp)
//   whatis_strings.cpp  object columns: marker masks and distinct strings
//   whatis_scan.cpp     the scan over the sorted distinct values
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kx/distinct.hpp"
#include "kx/numpy.hpp"
#include "whatis.hpp"

namespace kx::drimosa::whatis {

// The column-type words, in the order of the statistics' count dictionaries.
enum Word {
    MISSING,
    CHAR_STR,
    DATE_STR,
    DATE_DT,
    INT_STR,
    FLOAT_STR,
    FLOAT_NUM,
    FLOAT_INT_NUM,
    INT_NUM,
    BOOLEAN,
    UNKNOWN,
    N_WORDS
};
inline const char *const kWords[N_WORDS] = {"missing", "char_str",  "date_str",  "date_datetime",
                                            "int_str", "float_str", "float_num", "float_int_num",
                                            "int_num", "boolean",   "Unknown"};
// Distinct values handed to the date-time test.
constexpr Py_ssize_t kHead = 50;
// The native distinct tables index rows with 31 bits; longer columns go to numpy.
constexpr Py_ssize_t kMaxRows = Py_ssize_t{1} << 31;

// One call's working values.
struct Call {
    // inputs
    py::object X;
    py::object markers;  // missing_values_list: the caller's sequence, or a new list
    bool have_markers = false, stop_at_one = false, debug = false, want_stats = false;
    py::object debug_obj, stop_obj;

    // markers and distinct values
    py::object cum_mask;  // may stay null when no statistics are asked for
    py::object exist;     // missing_reference_values_exist_list
    Py_ssize_t n_rows = 0, n_non_missing = 0;
    py::object XX, counts;  // null when only the head was computed
    Py_ssize_t n_distinct = 0;
    py::object head;              // XX[:50], when XX itself was not built
    bool scanned = false;         // the native paths classify as they count
    bool distinct_known = false;  // XX came from numpy's unique or its native twin
    // A numeric column typed without its head: the date-time test was known,
    // before the pass, to answer False on it.
    bool head_skipped = false;

    // scan
    Py_ssize_t cnt[N_WORDS] = {};
    long long wsum[N_WORDS] = {};
    bool wtouched[N_WORDS] = {};
    py::object wobj[N_WORDS];  // set when the counts are not int64 (a replaced kernel)
    int running = UNKNOWN, decided = UNKNOWN, found = MISSING;
    bool f_int_str = false, f_float_str = false, f_string = false, f_nonmissing = false;
    py::list start_words, weird;
};

// Small array builders.
inline py::object np_attr(const char *name) {
    return module_global("np"_id).attr(name);
}
// np.empty(n, dtype) through numpy's C interface (no interpreter call).
inline py::array new_array(Py_ssize_t n, const py::dtype &dtype) {
    return py::array(dtype, std::vector<py::ssize_t>{n});
}
inline py::array bool_array(const std::vector<uint8_t> &v) {
    py::array a = new_array(static_cast<Py_ssize_t>(v.size()), py::dtype::of<bool>());
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size());
    return a;
}
inline py::array int64_array(const std::vector<int64_t> &v) {
    py::array a = new_array(static_cast<Py_ssize_t>(v.size()), py::dtype::of<int64_t>());
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(int64_t));
    return a;
}
// np.zeros(n, dtype=bool): the mask of a column without marked rows.
inline py::object no_rows_mask(Py_ssize_t n) {
    return np_attr("zeros")(py::make_tuple(n), py::arg("dtype") = builtin("bool"));
}

// Numeric columns (whatis_numeric.cpp). Markers, distinct values and their
// types in native passes; false when the column or a marker needs the kernels.
bool numeric_column(Call &c, const py::array &X);
// Closed form of the scan for a numeric distinct array; false for other dtypes.
bool scan_numeric(Call &c, const py::array &XX, const np::View1D<int64_t> &counts);

// Object columns (whatis_strings.cpp).
// Per-row flags of a numpy boolean array (1-D).
std::vector<uint8_t> flags_of(py::handle mask, Py_ssize_t n);
// The marker step; false when a marker needs the kernel.
bool object_markers(Call &c, const py::array &X, std::vector<uint8_t> &cum);
// Distinct texts of the kept rows: the first-seen object of each, in the
// order first seen, and its count of rows.
struct DistinctTexts {
    std::vector<PyObject *> objs;
    std::vector<int64_t> counts;
};
// The distinct texts of the rows not excluded; false when a kept value is not
// a plain str (numpy's own ordering rules then apply). `cells` outlives the
// objects out keeps borrowed.
bool distinct_texts(np::HeldCells &cells, const std::vector<uint8_t> &excluded, DistinctTexts &out);
// The distinct step from the distinct texts: the words alone when no
// statistics are asked for, else the sorted distinct strings with counts.
void text_distinct_step(Call &c, const DistinctTexts &texts);
// What the one-pass road over a column of str and null cells did.
enum class TextColumn {
    NOT_TAKEN,  // a cell or a marker it does not know: nothing was set
    MARKED,     // markers done; the distinct values need the kernel
    DONE,       // markers and distinct values done
};
// Markers and distinct values of an object column whose cells are all exact
// str, None or float NaN, from one pass that codes each row by its text.
TextColumn text_column(Call &c, const py::array &X, bool unique_native);

// The scan over the sorted distinct values (whatis_scan.cpp).
void scan(Call &c);

// A whole number (no call to floor: the numeric steps run this once per row).
// Doubles from 2^52 up are all whole; below, truncation through int64 is exact.
inline bool integral(double x) {
    if (!(std::fabs(x) < 4503599627370496.0)) return std::isfinite(x);
    return x == static_cast<double>(static_cast<int64_t>(x));
}

}  // namespace kx::drimosa::whatis
