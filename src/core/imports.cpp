// Import statements read from text, run in order.
#include "kx/imports.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace kx {

namespace {

std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

[[noreturn]] void malformed(std::string_view statement) {
    throw std::invalid_argument("malformed import statement: " + std::string(statement));
}

bool is_name(std::string_view s, bool dotted) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool letter = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9' && i > 0 && s[i - 1] != '.';
        bool dot = dotted && c == '.' && s[i - 1] != '.';
        if (!letter && !digit && !dot) return false;
    }
    return true;
}

// Splits off the first word of s; the rest is trimmed.
std::string_view word(std::string_view &s) {
    size_t sp = s.find_first_of(" \t");
    std::string_view w = s.substr(0, sp);
    s = sp == std::string_view::npos ? std::string_view() : trim(s.substr(sp));
    return w;
}

struct Alias {
    std::string name, as;  // as: empty when the statement gives none
};

// "name [as alias], ..." with each name dotted or plain.
std::vector<Alias> aliases(std::string_view list, bool dotted, std::string_view statement) {
    std::vector<Alias> out;
    while (true) {
        size_t comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        std::string_view name = word(item);
        std::string_view as;
        if (!item.empty()) {
            if (word(item) != "as") malformed(statement);
            as = word(item);
            if (!item.empty() || !is_name(as, false)) malformed(statement);
        }
        if (!is_name(name, dotted)) malformed(statement);
        out.push_back({std::string(name), std::string(as)});
        if (comma == std::string_view::npos) return out;
        list = list.substr(comma + 1);
    }
}

void run(py::module_ &m, std::string_view statement) {
    std::string_view rest = trim(statement);
    std::string_view keyword = word(rest);
    if (keyword == "import") {
        for (const Alias &a : aliases(rest, true, statement)) {
            py::object mod = py::module_::import(a.name.c_str());
            if (!a.as.empty()) {
                m.attr(a.as.c_str()) = mod;
            } else {
                // `import a.b` binds the package a, as the interpreter does.
                std::string top = a.name.substr(0, a.name.find('.'));
                m.attr(top.c_str()) = top == a.name ? mod : py::module_::import(top.c_str());
            }
        }
        return;
    }
    if (keyword != "from") malformed(statement);
    std::string module(word(rest));
    if (!is_name(module, true) || word(rest) != "import") malformed(statement);
    std::vector<Alias> names = aliases(rest, false, statement);
    py::object mod = py::module_::import(module.c_str());
    for (const Alias &a : names) m.attr((a.as.empty() ? a.name : a.as).c_str()) = mod.attr(a.name.c_str());
}

}  // namespace

void import_statements(py::module_ &m, std::initializer_list<std::string_view> statements) {
    for (std::string_view statement : statements) run(m, statement);
}

}  // namespace kx
