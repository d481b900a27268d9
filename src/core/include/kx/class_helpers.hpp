// Shapes many classes share: an abstract root, a constructor that stores
// its parameters, a fit that learns nothing, and a fit that fails without
// leaving a half-written object.
#pragma once

#include "kx/core.hpp"

#include <array>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kx {

// `class Name(*bases, metaclass=abc.ABCMeta)` with a docstring, still open for
// members (finish() creates it).
ClassBuilder abstract_class(py::module_ &m, const char *name, const char *doc, py::tuple bases = py::tuple());

namespace detail {
template <size_t>
using Slot = py::handle;

template <size_t... I>
Fn storing_init(ClassBuilder &c, std::vector<Param> params, std::function<void(py::handle)> then,
                std::index_sequence<I...>) {
    for (const Param &p : params)
        if (p.kind != Kind::positional_or_keyword)
            throw std::logic_error(c.qualname() + ".__init__: " + p.name + " is not a plain named parameter");
    std::array<std::string, sizeof...(I)> names{params[I].name...};
    params.insert(params.begin(), Param("self"));
    return c.method("__init__", std::move(params), [names, then = std::move(then)](py::handle self, Slot<I>... values) {
        ((self.attr(names[I].c_str()) = values), ...);
        if (then) then(self);
    });
}
}  // namespace detail

// __init__(self, <params>) storing each argument on self under its
// parameter's name, in declaration order, as a scikit-learn estimator's
// constructor does, then running then(self) when given. The parameters are
// plain named ones, so each stored attribute is a constructor parameter
// get_params can read.
template <size_t N>
Fn def_storing_init(ClassBuilder &c, Param (&&params)[N], std::function<void(py::handle self)> then = {}) {
    return detail::storing_init(
        c, std::vector<Param>(std::make_move_iterator(params), std::make_move_iterator(params + N)), std::move(then),
        std::make_index_sequence<N>{});
}

// fit(self, X, y=None) of a step that learns nothing: it returns self.
Fn def_fit_learning_nothing(ClassBuilder &c);

// The instance dicts of a few objects as they are now (the same values under
// the same names), for restore() to put back.
class KeptState {
 public:
    explicit KeptState(const std::vector<py::handle> &objects);
    // Each dict back as kept; anything that fails on the way is dropped, so
    // the error that led here is the one that goes on.
    void restore() noexcept;

 private:
    std::vector<std::pair<py::object, py::object>> dicts_;  // (the dict, its copy)
};

// work() (a fit of self) with the attributes of self, and of the objects in
// `refitted` it fits in place (None is skipped), put back as they were when
// it raises: a failed refit keeps the earlier fitted state, not a mix of
// both. Nothing is copied deeply: an object the fit makes anew is simply
// dropped.
template <class F>
decltype(auto) fit_keeping_state(py::handle self, F &&work, std::initializer_list<py::handle> refitted = {}) {
    std::vector<py::handle> all{self};
    all.insert(all.end(), refitted.begin(), refitted.end());
    KeptState kept(all);
    try {
        return work();
    } catch (...) {
        kept.restore();
        throw;
    }
}

namespace detail {
template <class Method>
struct KeepingState;
template <class C, class R, class S, class... A>
struct KeepingState<R (C::*)(S, A...) const> {
    template <class F>
    static auto wrap(F f) {
        return [f](S self, A... a) -> py::object {
            return fit_keeping_state(self, [&]() -> py::object { return f(self, a...); });
        };
    }
};
}  // namespace detail

// A fit method's body (self first) run by fit_keeping_state.
template <class Body>
auto keeping_state(Body body) {
    return detail::KeepingState<decltype(&Body::operator())>::wrap(std::move(body));
}

}  // namespace kx
