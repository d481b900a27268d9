// The scan of type inference over the sorted distinct values: each value's
// word, the running type, start words and newly found one-character markers.
#include <optional>
#include <string>

#include "whatis_steps.hpp"

namespace kx::drimosa::whatis {

namespace {

struct Types {
    PyObject *np_integer = kept<"numpy", "integer">().ptr();
    PyObject *np_bool = kept<"numpy", "bool_">().ptr();
    PyObject *np_float64 = kept<"numpy", "float64">().ptr();
    PyObject *np_timedelta = kept<"numpy", "timedelta64">().ptr();
    PyObject *integral = kept<"numbers", "Integral">().ptr();
    PyObject *date = kept<"datetime", "date">().ptr();
    PyObject *timestamp = kept<"pandas", "Timestamp">().ptr();
};
// Built once through pybind11's GIL-safe call-once store and returned from there afterwards, so
// each type object is looked up on the first scan only and shared by every later call.
const Types &types() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Types> t;
    return t.call_once_and_store_result([] { return Types(); }).get_stored();
}

// Adds the element to its word c.found: one more distinct value in cnt, and its row count at index
// i. That count goes into wsum from the int64 view when there is one; otherwise it is read by
// Python indexing and summed as Python ints in wobj. Elements whose word is MISSING are also
// appended to exist, directly when it is an exact list and through its append method otherwise.
void count(Call &c, PyObject *elt, const np::View1D<int64_t> *counts64, Py_ssize_t i) {
    int w = c.found;
    c.cnt[w] += 1;
    if (w == MISSING) {
        if (PyList_Check(c.exist.ptr())) {
            if (PyList_Append(c.exist.ptr(), elt) < 0) throw py::error_already_set();
        } else {
            c.exist.attr("append"_id)(py::handle(elt));
        }
    }
    if (counts64) {
        // counts[i] as numpy reads it: a short counts array (a replaced
        // get_unique_values, a matrix row) is an IndexError, never a read past it.
        if (i >= counts64->size())
            raise(PyExc_IndexError, "index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                                        std::to_string(counts64->size()));
        c.wsum[w] += (*counts64)[i];
        c.wtouched[w] = true;
    } else {
        py::object k = steal(PySequence_GetItem(c.counts.ptr(), i));
        if (!c.wobj[w]) c.wobj[w] = py::int_(0);
        c.wobj[w] = steal(PyNumber_Add(c.wobj[w].ptr(), k.ptr()));
    }
}

// A definite type overrides the running type outright, unlike FLOAT_INT_NUM, which never lowers a
// running FLOAT_NUM.
void set_type(Call &c, int w) {
    c.found = w;
    c.running = w;
    c.f_nonmissing = true;
}

// Returns false when the scan ends at a discovered marker.
bool scan_text(Call &c, PyObject *elt, Py_ssize_t i, bool originals) {
    const bool exact = PyUnicode_CheckExact(elt);
    // New one-character markers are looked for only after a non-missing value. An empty string or
    // one non-alphanumeric character, such as "-" after "12", then goes into weird and, when
    // markers is a list, into markers. Returning false ends the scan before this element is
    // counted.
    if (c.f_nonmissing) {
        bool weird;
        if (exact) {
            Py_ssize_t len = PyUnicode_GET_LENGTH(elt);
            weird = len == 0 || (len == 1 && !Py_UNICODE_ISALNUM(PyUnicode_READ_CHAR(elt, 0)));
        } else {
            // A str subclass is tested through its own comparison, len and isalnum, so methods it
            // overrides take part.
            int empty = PyObject_RichCompareBool(elt, py::str("").ptr(), Py_EQ);
            if (empty < 0) throw py::error_already_set();
            weird = empty == 1;
            if (!weird) {
                Py_ssize_t len = PyObject_Length(elt);
                if (len < 0) throw py::error_already_set();
                weird = len == 1 && !truthy(py::handle(elt).attr("isalnum"_id)());
            }
        }
        if (weird) {
            c.weird.append(py::handle(elt));
            if (PyList_Check(c.markers.ptr()) && PyList_Append(c.markers.ptr(), elt) < 0) throw py::error_already_set();
            return false;
        }
    }
    c.found = c.running = CHAR_STR;
    bool dot;
    if (exact) {
        dot = PyUnicode_FindChar(elt, '.', 0, PyUnicode_GET_LENGTH(elt), 1) >= 0;
    } else {
        int r = PySequence_Contains(elt, py::str(".").ptr());
        if (r < 0) throw py::error_already_set();
        dot = r == 1;
    }
    // For a plain str the two tests have no effects, so only the one whose
    // answer matters is run.
    bool skip = originals && exact;
    // For an exact str with originals set, the dot decides which test is run: "3.5" skips the int
    // test and "12" skips the float test. Otherwise the module's isint and isfloat globals are
    // called through Python.
    bool is_int = (skip && dot) ? false : originals ? value_isint(elt) : truthy(module_global("isint"_id)(py::handle(elt)));
    auto take_words = [&] {
        // Only at the first numeric string that follows plain text do the earlier distinct values
        // become start_words. For example, with "abc", "b", "12", start_words is ["abc", "b"] when
        // i is 2.
        if (!c.f_int_str && !c.f_float_str && c.f_string) c.start_words = c.XX[py::slice(0, i, 1)].attr("tolist"_id)();
    };
    // The int word needs no dot and the float word needs one. So a dot-free string that passes
    // only the float test keeps CHAR_STR.
    if (is_int && !dot) {
        c.found = c.running = INT_STR;
        take_words();
        c.f_int_str = c.f_nonmissing = true;
    }
    bool is_float = (skip && !dot) ? false
                    : originals    ? value_isfloat(elt)
                                   : truthy(module_global("isfloat"_id)(py::handle(elt)));
    if (is_float && dot) {
        c.found = c.running = FLOAT_STR;
        take_words();
        c.f_float_str = c.f_nonmissing = true;
    }
    // Plain text met after numeric strings joins start_words once. For numpy's distinct plain
    // strings, the membership test is skipped.
    if (c.running == CHAR_STR) {
        if (c.f_int_str || c.f_float_str) {
            // numpy's distinct plain strings never equal a kept word.
            int r = (exact && c.distinct_known) ? 0 : PySequence_Contains(c.start_words.ptr(), elt);
            if (r < 0) throw py::error_already_set();
            if (r == 0) c.start_words.append(py::handle(elt));
        }
        c.f_string = true;
    }
    return true;
}

void scan_other(Call &c, PyObject *elt) {
    const Types &t = types();
    PyTypeObject *tp = Py_TYPE(elt);
    // The common scalar types answer the four tests without asking.
    if (tp == &PyFloat_Type || tp == reinterpret_cast<PyTypeObject *>(t.np_float64)) {
        double x = PyFloat_AS_DOUBLE(elt);
        if (integral(x)) {
            c.found = FLOAT_INT_NUM;
            if (c.running != FLOAT_NUM) c.running = FLOAT_INT_NUM;
            c.f_nonmissing = true;
        } else {
            set_type(c, FLOAT_NUM);
        }
        return;
    }
    if (tp == &PyLong_Type) return set_type(c, INT_NUM);
    if (tp == &PyBool_Type || tp == reinterpret_cast<PyTypeObject *>(t.np_bool)) return set_type(c, BOOLEAN);

    // From here on nothing returns, so each test that matches overrides the one before. For
    // example, an int subclass whose type name contains "time" ends as DATE_DT. The "bool" search
    // is case-sensitive; "date" and "time" are searched in the lowered name.
    if (PyFloat_Check(elt)) {
        if (truthy(py::handle(elt).attr("is_integer"_id)())) {
            c.found = FLOAT_INT_NUM;
            if (c.running != FLOAT_NUM) c.running = FLOAT_INT_NUM;
            c.f_nonmissing = true;
        } else {
            set_type(c, FLOAT_NUM);
        }
    }
    if (isinstance_of(elt, t.np_integer) || isinstance_of(elt, t.integral)) set_type(c, INT_NUM);
    py::str type_text = steal(PyObject_Str(reinterpret_cast<PyObject *>(tp)));
    std::string text = type_text.cast<std::string>();
    if (text.find("bool") != std::string::npos || isinstance_of(elt, t.np_bool)) set_type(c, BOOLEAN);
    std::string lower = py::str(type_text.attr("lower"_id)()).cast<std::string>();
    if (lower.find("date") != std::string::npos || lower.find("time") != std::string::npos ||
        isinstance_of(elt, t.date) || isinstance_of(elt, t.timestamp))
        set_type(c, DATE_DT);
}

// An empty result when np::gate does not accept counts as a 1-D int64 array. count then sums
// through Python instead.
std::optional<np::View1D<int64_t>> int64_view(py::handle a) {
    auto arr = np::gate<np::Types<int64_t>>(a, 1);
    if (!arr) return std::nullopt;
    return np::View1D<int64_t>(*arr);
}

}  // namespace

// The closed numeric form is tried first. It needs a native-order, non-object XX and int64 counts
// of the same length. When scan_numeric declines, the per-element loop below runs instead.
void scan(Call &c) {
    if (c.n_distinct == 0) return;
    auto counts64 = int64_view(c.counts);
    const auto XX = np::gate<np::Any>(c.XX, 1);  // any dtype but objects, read by kind
    if (counts64 && XX && np::is_native_byte_order(*XX) && np::kind(*XX) != 'O' && counts64->size() == XX->shape(0)) {
        if (scan_numeric(c, *XX, *counts64)) return;
    }
    const bool originals = own(Own::isint, Own::isfloat);
    std::optional<np::View1D<PyObject *>> objects;
    if (XX && np::kind(*XX) == 'O') objects.emplace(*XX);
    const np::View1D<int64_t> *cv = counts64 ? &*counts64 : nullptr;
    for (Py_ssize_t i = 0; i < c.n_distinct; ++i) {
        py::object held;
        PyObject *elt;
        if (objects) {
            // Held: the scan runs element methods that may rebind the slot.
            held = objects->object(i);
            elt = held.ptr();
        } else {
            held = steal(PySequence_GetItem(c.XX.ptr(), i));
            elt = held.ptr();
        }
        if (PyUnicode_Check(elt)) {
            // A found marker stops the loop, so the distinct values after it are never counted.
            if (!scan_text(c, elt, i, originals)) break;
        } else {
            scan_other(c, elt);
        }
        count(c, elt, cv, i);
    }
}

}  // namespace kx::drimosa::whatis
