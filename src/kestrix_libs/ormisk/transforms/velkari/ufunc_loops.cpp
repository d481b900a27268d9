#include "ufunc_loops.hpp"

#include <cfenv>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "kx/objects.hpp"

namespace kx::velkari {

namespace {

// The head of numpy's ufunc object, as its C API declares it (unchanged
// from numpy 1.x to 2.x). Read only once it matches what the ufunc says of
// itself from Python. See DEVELOPING, Other libraries' private parts.
struct UfuncHead {
    PyObject_HEAD
    int nin, nout, nargs;
    int identity;
    InnerLoop::Fn *functions;
    void **data;
    int ntypes;
    int reserved1;
    const char *name;
    char *types;
};

// Its table of loops, checked against ufunc.nin, nout, ntypes, __name__ and
// types (numpy's type numbers of each loop's operands).
bool table_checks(py::handle ufunc) {
    const auto *u = reinterpret_cast<const UfuncHead *>(ufunc.ptr());
    const int nin = ufunc.attr("nin"_id).cast<int>(), nout = ufunc.attr("nout"_id).cast<int>();
    const int ntypes = ufunc.attr("ntypes"_id).cast<int>();
    if (u->nin != nin || u->nout != nout || u->nargs != nin + nout || u->ntypes != ntypes || !u->functions ||
        !u->types || !u->name || std::string(u->name) != ufunc.attr("__name__"_id).cast<std::string>())
        return false;
    py::list types = ufunc.attr("types"_id);
    if (static_cast<int>(types.size()) != ntypes) return false;
    py::object dtype = import_kept("numpy").attr("dtype"_id);
    for (int i = 0; i < ntypes; ++i) {
        std::string sig = types[i].cast<std::string>();
        std::string chars;
        for (char c : sig)
            if (c != '-' && c != '>') chars.push_back(c);
        if (static_cast<int>(chars.size()) != u->nargs) return false;
        for (int k = 0; k < u->nargs; ++k) {
            const int num = dtype(std::string(1, chars[k])).attr("num"_id).cast<int>();
            if (static_cast<unsigned char>(u->types[i * u->nargs + k]) != num) return false;
        }
    }
    return true;
}

struct Known {
    py::object ufunc;  // kept alive, so the key stays its own
    bool readable = false;
};

}  // namespace

std::optional<InnerLoop> inner_loop(py::handle ufunc, int nin, int typenum) {
    static auto *known = new std::map<PyObject *, Known>();
    auto it = known->find(ufunc.ptr());
    if (it == known->end()) {
        bool ok = false;
        try {
            ok = table_checks(ufunc);
        } catch (py::error_already_set &) {
            ok = false;
        }
        it = known->emplace(ufunc.ptr(), Known{py::reinterpret_borrow<py::object>(ufunc), ok}).first;
    }
    if (!it->second.readable) return std::nullopt;
    const auto *u = reinterpret_cast<const UfuncHead *>(ufunc.ptr());
    if (u->nin != nin || u->nout != 1) return std::nullopt;
    // numpy's selection: the first loop whose operands all are the type.
    for (int i = 0; i < u->ntypes; ++i) {
        bool all = true;
        for (int k = 0; k < u->nargs && all; ++k) all = u->types[i * u->nargs + k] == typenum;
        if (all) {
            if (!u->functions[i]) return std::nullopt;
            return InnerLoop{u->functions[i], u->data ? u->data[i] : nullptr, nin};
        }
    }
    return std::nullopt;
}

void clear_fp_conditions() {
    // Tested first, as numpy's own call does: the test is many times
    // cheaper than the clear, and the flags are mostly clear already.
    constexpr int all = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;
    if (std::fetestexcept(all)) std::feclearexcept(all);
}

unsigned take_fp_conditions() {
    const int raised = std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID);
    if (!raised) return 0;
    std::feclearexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID);
    return (raised & FE_DIVBYZERO ? 1u : 0u) | (raised & FE_OVERFLOW ? 2u : 0u) | (raised & FE_UNDERFLOW ? 4u : 0u) |
           (raised & FE_INVALID ? 8u : 0u);
}

}  // namespace kx::velkari
