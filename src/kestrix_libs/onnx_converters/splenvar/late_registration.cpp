// Refusal to register late.
//
// onnxruntime-extensions keeps the Python operators in a growable table and,
// when register_custom_ops_library runs on a SessionOptions, hands
// onnxruntime pointers into that table. Adding an operator afterwards (what
// this module's body does) regrows the table: the options keep pointers into
// freed memory, and creating a session with them crashes the interpreter.
// So this module refuses to register once the library has handed its
// operators out. The library keeps no public record of that; its
// registration function initialises a function-local static on its first
// call, whose guard is found through the library's own symbol table.
// See DEVELOPING, Other libraries' private parts.
#include "splenvar.hpp"

#include <dlfcn.h>
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kx::splenvar {

namespace {

// The values of the symbols `first` and `second` in the symbol table of the
// ELF file at `path`; nullopt when either is absent.
std::optional<std::pair<uint64_t, uint64_t>> elf_symbols(const std::string &path, const char *first,
                                                         const char *second) {
    std::ifstream f(path, std::ios::binary);
    auto read_at = [&](uint64_t offset, void *out, size_t n) {
        f.seekg(static_cast<std::streamoff>(offset));
        f.read(static_cast<char *>(out), static_cast<std::streamsize>(n));
        return static_cast<bool>(f);
    };
    Elf64_Ehdr eh;
    if (!f || !read_at(0, &eh, sizeof eh)) return std::nullopt;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr))
        return std::nullopt;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (sections.empty() || !read_at(eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
        return std::nullopt;
    uint64_t a = 0, b = 0;
    for (const Elf64_Shdr &sh : sections) {
        if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size() || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
        const Elf64_Shdr &strtab = sections[sh.sh_link];
        std::string names(strtab.sh_size, '\0');
        std::vector<Elf64_Sym> syms(sh.sh_size / sizeof(Elf64_Sym));
        if (!read_at(strtab.sh_offset, names.data(), names.size()) ||
            !read_at(sh.sh_offset, syms.data(), syms.size() * sizeof(Elf64_Sym)))
            return std::nullopt;
        for (const Elf64_Sym &sym : syms) {
            if (sym.st_name >= names.size() || sym.st_shndx == SHN_UNDEF) continue;
            const char *name = names.c_str() + sym.st_name;
            if (std::strcmp(name, first) == 0) a = sym.st_value;
            if (std::strcmp(name, second) == 0) b = sym.st_value;
        }
    }
    if (!a || !b) return std::nullopt;
    return std::make_pair(a, b);
}

// True when onnxruntime-extensions has already handed its operators to some
// SessionOptions in this process; nullopt when that cannot be told (another
// build of the library).
std::optional<bool> operators_handed_out() {
    py::object lib = import_module("sys").attr("modules"_id).attr("get"_id)("onnxruntime_extensions._extensions_pydll");
    if (lib.is_none() || !py::hasattr(lib, "__file__"_id)) return std::nullopt;
    std::string path = py::str(lib.attr("__file__"_id));
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return std::nullopt;
    void *entry = dlsym(handle, "RegisterCustomOps");
    Dl_info info{};
    bool found = entry && dladdr(entry, &info) && info.dli_fbase;
    dlclose(handle);
    if (!found) return std::nullopt;
    std::optional<std::pair<uint64_t, uint64_t>> values;
    try {
        values = elf_symbols(path, "RegisterCustomOps", "_ZGVZ17RegisterCustomOpsE11c_factories");
    } catch (const std::exception &) {  // a table too large to read: nothing can be told
        return std::nullopt;
    }
    if (!values) return std::nullopt;
    auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    // The file read must be the image loaded: its entry point must sit where the loader put it.
    if (base + values->first != reinterpret_cast<uintptr_t>(entry)) return std::nullopt;
    auto guard = reinterpret_cast<const volatile unsigned char *>(base + values->second);
    return *guard != 0;
}

}  // namespace

void refuse_late_registration() {
    if (operators_handed_out().value_or(false))
        raise(PyExc_ImportError,
              "kestrix_libs.onnx_converters.splenvar must be imported before register_custom_ops_library runs: "
              "onnxruntime-extensions has already handed its operators to a SessionOptions in this process, and "
              "registering more now would leave those options pointing into freed memory (a session created "
              "with them crashes the interpreter). Import this module first, at the top of the program.");
}

}  // namespace kx::splenvar
