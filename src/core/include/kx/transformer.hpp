// The common frame of the preprocessing transformers: input checks, the
// feature-count record, start/end debug lines with optional timing, the
// return line and the on/off switch. Each transformer module declares its
// own class with its own methods and hands its work to a Frame.
//
// Every name the frame uses (time, check_array, logger, debug_timings,
// debug_transform_return) is read from the transformer's own module at each
// use, so rebinding it there takes effect at the next call.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kx/core.hpp"

namespace kx::transformer {

// The settings module every transformer reads its logger and flags from.
inline constexpr const char *debug_module = "kestrix_libs.transformers.exportable._debug";

// Names a transformer module binds beside the common ones.
struct MoreNames {
    std::vector<std::pair<const char *, const char *>> sklearn;  // (module, name): estimators it wraps
    std::vector<const char *> settings;                          // further names of the settings module
};

// Bind `time`, `BaseEstimator`, `TransformerMixin`, the wrapped estimators,
// `check_array`, the logger/flags of the settings module, then the further
// settings names (in the order given).
void bind_common_names(py::module_ &m, const MoreNames &more = {});

// (BaseEstimator, TransformerMixin) as bound on m.
py::tuple bases(py::module_ &m);

// Row and column texts of a start or end line.
using Counter = std::function<std::pair<std::string, std::string>(py::handle)>;

// rows = A.shape[0]; columns = A.reshape(rows, -1).shape[1].
std::pair<std::string, std::string> shape_counts(py::handle a);

struct Options {
    std::string word;                         // fixed class word in front of the colon
    const char *switch_attr = nullptr;        // attribute that turns the work off; null: none
    bool assert_in_fit = false;               // `assert X.ndim == 2` first in fit
    bool assert_in_transform = false;         // ... first in transform
    bool fit_lines = true;                    // fit writes start/end lines and takes time
    bool count_check_needs_switch = false;    // transform's feature-count test also needs the switch on
    bool transform_end_counts_input = false;  // transform's end line counts X instead of Y
    const char *untimed_transform_end = ")";  // closing text of the untimed transform end line
    Counter counter = shape_counts;
    bool numeric_cells = false;               // a None cell of X is a mistake (a pd.NA cell always is)
};

class Frame {
 public:
    Frame(py::module_ &m, Options options);

    // The switch's truth value, read from the object now (true without a switch).
    bool switched_on(py::handle self) const;

    // fit: assertion, feature count, lines and timing around `work`, which runs
    // only while the switch is on. Returns self. When it fails, the object's
    // attributes are put back as they were (fit_keeping_state).
    py::object fit(py::handle self, py::handle X, const std::function<void()> &work) const;

    // transform: assertion, check_array, feature count, lines and timing around
    // Y = op() (Y = X when switched off), the return line, then `after(X, Y)`.
    // `prepare`, when given, may do op's work ahead in the same pass over X as
    // the input check: true means X surely passes check_array, which is then
    // not called; op decides whether what was prepared still holds. It runs
    // only while scikit-learn's own check_array is bound, the switch is on and
    // timing is off (so the timed span still covers the work).
    py::object transform(py::handle self, py::handle X, const std::function<py::object()> &op,
                         const std::function<void(py::handle, py::handle)> &after = {},
                         const std::function<bool()> &prepare = {}) const;

    // Pieces for transformers that need them on their own.
    void assert_2d(py::handle X, const char *method) const;  // `assert X.ndim == 2`, with a message
    // A data frame or text where the array is needed: AttributeError for a
    // frame (the start line's), `text_type` for text.
    void refuse_unusable(py::handle X, const char *method, py::handle text_type) const;
    void check_input(py::handle self, py::handle X) const;  // check_array + feature count
    void check_count(py::handle self, py::handle X) const;  // the feature count alone
    void line(const char *phase, py::handle A, const char *tail = ")") const;
    py::object module() const { return py::reinterpret_borrow<py::object>(this_module()); }

 private:
    bool timings_on() const;
    double now() const;
    void end_line(const char *phase, py::handle A, bool timed, double start, const char *untimed_tail) const;

    Options opt_;
    py::handle switch_name_;      // opt_.switch_attr interned once (kept for the life of the process)
    std::string transform_call_;  // "<word>.transform", for the messages of every call
};

// An inner scikit-learn estimator as the object's parameters describe it now:
// its class and the keyword arguments it is built with.
struct Inner {
    py::object cls;
    py::dict kwargs;
};
using InnerOf = std::function<Inner(py::handle self)>;

// self.<held> = cls(**kwargs), as the constructor builds it (held: "name"_id).
void build_inner(py::handle self, py::handle held, const Inner &inner);

// self.<held> brought in line with the object's parameters before it is
// fitted, so that set_params followed by fit acts as constructing with those
// parameters: an instance of cls stays held and takes set_params(**kwargs),
// anything else is replaced by a new cls(**kwargs). Returns it.
py::object refresh_inner(py::handle self, py::handle held, const Inner &inner);

// refresh_inner, then inner_fit(X, y) of what it holds, which it returns.
// When the fit fails the inner estimator's own attributes are put back
// (set_params too), as the frame's fit puts back the object's.
py::object refit_inner(py::handle self, py::handle held, const Inner &inner, py::handle X, py::handle y);

// fit(self, X, y=None) and transform(self, X) on c, each through the frame:
// fit runs fit_work(self, X, y) (nothing when empty), transform returns
// op(self, X). The handles take the two docstrings.
using FitWork = std::function<void(py::handle self, py::handle X, py::handle y)>;
using TransformOp = std::function<py::object(py::handle self, py::handle X)>;
struct FitTransform {
    Fn fit;
    Fn transform;
    FitTransform &doc(const char *fit_doc, const char *transform_doc) {
        fit.doc(fit_doc);
        transform.doc(transform_doc);
        return *this;
    }
};
FitTransform def_fit_transform(ClassBuilder &c, std::shared_ptr<const Frame> frame, FitWork fit_work, TransformOp op);
// The same for a wrapper of the estimator held in self.<held>: fit refreshes
// it from inner_of(self) and calls its fit(X, y), transform returns its
// transform(X).
FitTransform def_fit_transform(ClassBuilder &c, std::shared_ptr<const Frame> frame, py::handle held,
                               InnerOf inner_of);

// est.transform(X) for an inner scikit-learn estimator, under the default
// transform output whatever the thread's setting (the wrapper documents an
// array): where its transform is scikit-learn's output wrapper and no output
// is set on est itself, the wrapped function is called without it (the
// wrapper would return the result as it is).
py::object inner_transform(py::handle est, py::handle X);
// The same for X = input(), where `own`, handed the function the output
// wrapper holds, may answer in its place on the unwrapped road (the function
// runs where it gives nothing); input() is made only where est's transform
// or that function runs.
using OwnTransform = std::function<std::optional<py::object>(py::handle fn)>;
py::object inner_transform(py::handle est, const std::function<py::object()> &input, const OwnTransform &own);
// The function scikit-learn's output wrapper fn holds for transform
// (borrowed), or null where fn is no such wrapper.
PyObject *wrapped_transform_of(py::handle fn);

// est.fit(X, y) for an inner scikit-learn estimator. scikit-learn's fit
// checks the parameters first, which costs as much as fitting a small batch;
// where the same class's check passed the same values before (plain strs,
// numbers, bools, None and classes, in the instance's own dict), the fit runs
// under a config that skips the check, as the fit's own wrapper runs it.
// Values are recorded once the class's _validate_params ran on them, for the
// check as it then was (its constraints and functions, see inner_fit.cpp).
py::object inner_fit(py::handle est, py::handle X, py::handle y);

// Gives the finished class cls a fit_transform of its own (set after the
// class is made, so scikit-learn's output wrapper is not put around it). With
// no fit parameters, no metadata routing and the default transform output,
// where scikit-learn's wrappers hand the result back as it is, it runs the
// class's own fit and then its transform without those wrappers; anything
// else (another fit or transform in their place too) takes
// TransformerMixin.fit_transform.
void def_direct_fit_transform(py::handle cls);

// Whether scikit-learn's output wrapper of transform, called on est now,
// would hand the wrapped function's array back as it is: no metadata
// routing, the default transform output in the thread and none set on est,
// the wrapper's names as kept. A class's own transform in front of the
// wrapper (set after the class is made) runs its body directly then.
bool transform_output_as_is(py::handle est);

}  // namespace kx::transformer
