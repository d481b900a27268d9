// VYB: keeps the must-keep columns plus the columns a fitted model finds
// most important.
#include "blocks.hpp"
#include "kx/docs.hpp"

namespace kx::velkari {

void def_VYB(py::module_ &m) {
    ClassBuilder c = transform_class(m, "VYB");
    c.doc(shared_doc(R"(Keep the must-keep columns and the best columns by the feature importances of a fitted model.

Parameters
----------
cols_ids_must_keep : list of int
    Column positions always kept.
additional_col_count_to_keep : int or float
    How many further columns to keep: a count (1 or more), a fraction of
    the other columns (between 0 and 1), or 0 or less for an automatic
    choice.
ptype : str
    The problem type.
eval_algo : type or estimator
    The scoring model, a class taking ``random_state`` or an object; it
    must offer ``feature_importances_`` once fitted.

%(width_notes)s)"));
    def_init(c, {"self", "cols_ids_must_keep", "additional_col_count_to_keep", "ptype", "eval_algo"},
             [](py::handle self, py::handle must_keep, py::handle count, py::handle ptype, py::handle eval_algo) {
                 blocks::init_selector(self, "VYB", must_keep, count, ptype);
                 self.attr("eval_algo"_id) = eval_algo;
             });

    blocks::def_select_kept(c);

    // A failed fit (the model's, the count's, an interrupt) leaves the object as
    // the fit before it left it, without the model copy it made.
    c.method("fit", {"self", "X", "y"}, keeping_state([](py::handle self, py::handle X, py::handle y) {
        py::object algo = self.attr("eval_algo"_id);
        py::object copy = module_global("copy"_id);
        // A class gets a seeded instance; an object is copied with its own settings.
        if (truthy(module_global("inspect"_id).attr("isclass"_id)(algo)))
            self.attr("eval_algo_"_id) = algo(py::arg("random_state") = 7);
        else
            self.attr("eval_algo_"_id) = copy.attr("deepcopy"_id)(algo);
        self.attr("eval_algo_"_id).attr("fit"_id)(X, y);
        self.attr("eval_algo_"_id) = copy.attr("deepcopy"_id)(self.attr("eval_algo_"_id));
        py::object importances = self.attr("eval_algo_"_id).attr("feature_importances_"_id);
        self.attr("k_"_id) = blocks::count_to_keep(self, X, importances);
        self.attr("find_k_top_indices"_id)(self.attr("eval_algo_"_id).attr("feature_importances_"_id));
        py::delattr(self, "eval_algo_"_id);
        record_width(self, X);
        return py::reinterpret_borrow<py::object>(self);
    })).doc(R"(Fit the model on ``X`` and ``y`` and choose the columns to keep by its importances.

Parameters
----------
X : array-like of shape (n_samples, n_columns)
y : array-like of shape (n_samples,)

Returns
-------
self)");

    blocks::def_find_k_top_indices(c);

    c.attr("score_percentile_threshold", py::int_(10));
    c.finish();
}

}  // namespace kx::velkari
