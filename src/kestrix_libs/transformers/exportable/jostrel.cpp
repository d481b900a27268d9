// Jostrel: keeps the listed columns of an array (or elements of a list).
// The selection and its warnings are the drimosa kernel's.
#include "kx/transformer.hpp"

namespace kx::jostrel {

using transformer::Frame;

namespace {

// A list input is counted as len(X) rows and one column.
std::pair<std::string, std::string> list_counts(py::handle X) {
    return {std::to_string(py::len(X)), "1"};
}

std::pair<std::string, std::string> counts(py::handle A) {
    return PyList_Check(A.ptr()) ? list_counts(A) : transformer::shape_counts(A);
}

// `Y, flag = pair`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    py::object values[2];
    py::iterator it = py::iter(pair);
    size_t got = 0;
    for (; it != py::iterator::sentinel(); ++it) {
        if (got == 2) throw py::value_error("too many values to unpack (expected 2)");
        values[got++] = py::reinterpret_borrow<py::object>(*it);
    }
    if (got < 2) throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    return {values[0], values[1]};
}

}  // namespace

void init(py::module_ &m) {
    transformer::bind_common_names(m);
    bind_from(m, "kestrix_libs.utils.drimosa", "numpy_select_columns");

    transformer::Options options{.word = "Jostrel",
                                 .switch_attr = "activate_flag",
                                 .assert_in_fit = true,
                                 .count_check_needs_switch = true,
                                 .counter = counts};
    auto frame = std::make_shared<Frame>(m, options);
    // A list input keeps its list form in the end line of transform too,
    // though a selection gives a shorter list: both lines count X.
    auto list_frame = [options](py::handle X) {
        transformer::Options counted_as_list = options;
        counted_as_list.counter = [X](py::handle) { return list_counts(X); };
        auto module = py::reinterpret_borrow<py::module_>(this_module());
        return Frame(module, counted_as_list);
    };

    ClassBuilder c(m, "Jostrel", transformer::bases(m));
    c.doc("\n    Selects a subset of columns for a given numpy array or subset of elements of a list\n    ");
    c.method("__init__", {"self", "columns_indices_list", "activate_flag"_p = true},
             [](Args &a) -> py::object {
                 py::handle self = a[0];
                 self.attr("activate_flag") = a[2];
                 self.attr("columns_indices_list") = a[1];
                 self.attr("columns_selected_flag") = py::bool_(false);
                 return py::none();
             })
        .doc(
            "\n        :param columns_indices_list: list of indices to select numpy columns or list elements\n"
            "        :param activate_flag: determines whether transformer is active or not\n        ");
    c.method("fit", {"self", "X", "y"_p = py::none()}, [frame](Args &a) { return frame->fit(a[0], a[1], [] {}); });
    c.method("transform", {"self", "X"}, [frame, list_frame](Args &a) {
        py::handle self = a[0], X = a[1];
        bool selected = false;
        auto op = [&] {
            py::object kernel = module_global("numpy_select_columns");
            auto [Y, flag] =
                unpack_pair(kernel(X, py::arg("columns_indices_list") = self.attr("columns_indices_list")));
            self.attr("columns_selected_flag") = flag;
            selected = true;
            return Y;
        };
        // Switched off, the flag is cleared once the call has gone through.
        auto after = [&](py::handle, py::handle) {
            if (!selected) self.attr("columns_selected_flag") = py::bool_(false);
        };
        if (PyList_Check(X.ptr())) return list_frame(X).transform(self, X, op, after);
        return frame->transform(self, X, op, after);
    });
    c.finish();
}

}  // namespace kx::jostrel

KX_MODULE(jostrel, m) {
    kx::jostrel::init(m);
}
