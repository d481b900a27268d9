// Abstract roots and storing constructors.
#include "kx/class_helpers.hpp"

#include <stdexcept>
#include <string>

namespace kx {

ClassBuilder abstract_class(py::module_ &m, const char *name, const char *doc, py::tuple bases) {
    py::dict kwds;
    kwds["metaclass"] = import_kept("abc").attr("ABCMeta");
    ClassBuilder c(m, name, std::move(bases), std::move(kwds));
    c.doc(doc);
    return c;
}

Fn def_storing_init(ClassBuilder &c, std::vector<Param> params, std::function<void(py::handle self)> then) {
    std::vector<std::string> names;  // slot i + 1 holds names[i]
    for (const Param &p : params) {
        if (p.kind == Kind::var_positional || p.kind == Kind::var_keyword)
            throw std::logic_error(c.qualname() + ".__init__: " + p.name + " cannot be stored as one attribute");
        if (p.kind != Kind::marker) names.push_back(p.name);
    }
    params.insert(params.begin(), Param("self"));
    return c.method("__init__", std::move(params), Body([names = std::move(names), then = std::move(then)](Args &a) {
                        py::handle self = a[0];
                        for (size_t i = 0; i < names.size(); ++i) self.attr(names[i].c_str()) = a[i + 1];
                        if (then) then(self);
                        return py::object(py::none());
                    }));
}

}  // namespace kx
