// Jostrel: keeps the listed columns of an array (or elements of a list).
// The selection and its warnings are the drimosa kernel's.
#include "kx/imports.hpp"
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

}  // namespace

void init(py::module_ &m) {
    transformer::bind_common_names(m);
    kx::imports(m, "from kestrix_libs.utils.drimosa import numpy_select_columns");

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
             [](py::handle self, py::handle columns_indices_list, py::handle activate_flag) {
                 self.attr("activate_flag") = activate_flag;
                 self.attr("columns_indices_list") = columns_indices_list;
                 self.attr("columns_selected_flag") = py::bool_(false);
             })
        .doc(
            "\n        :param columns_indices_list: list of indices to select numpy columns or list elements\n"
            "        :param activate_flag: determines whether transformer is active or not\n        ");
    c.method("fit", {"self", "X", "y"_p = py::none()},
             [frame](py::handle self, py::handle X, py::handle) { return frame->fit(self, X, [] {}); });
    c.method("transform", {"self", "X"}, [frame, list_frame](py::handle self, py::handle X) {
        bool selected = false;
        auto op = [&] {
            py::object kernel = module_global("numpy_select_columns");
            auto Y_flag = unpack(kernel(X, py::arg("columns_indices_list") = self.attr("columns_indices_list")), 2);
            self.attr("columns_selected_flag") = Y_flag[1];
            selected = true;
            return Y_flag[0];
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
