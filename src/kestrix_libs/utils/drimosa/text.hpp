// Text helpers for the string kernels: UTF-8 walking, the interpreter's
// whitespace and alphanumeric classes, string markers decided natively, MD5.
#pragma once

#include "drimosa.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::drimosa::text {

// True for exact str and numpy's str_ (whose comparison and hashing are str's).
bool is_str_type(PyObject *o);

// The string entries of a marker container when the interpreter's `in` test
// of a str against it is decided by string equality alone (list, tuple, set,
// frozenset or a str/object numpy array of str, numbers, None and bytes).
// nullopt: the container must be asked in Python for each entry.
std::optional<std::vector<std::string>> string_markers(py::handle container);
bool contains(const std::vector<std::string> &markers, std::string_view s);

// Length of a fixed-width UCS4 item without its trailing NULs (numpy strips them).
size_t ucs4_length(const uint32_t *p, size_t width);
// UCS4 to UTF-8 (appends to out); false on a surrogate or a code point beyond
// U+10FFFF, which the caller hands to the interpreter instead.
bool ucs4_to_utf8(const uint32_t *p, size_t n, std::string &out);
// UTF-8 (well formed) to UCS4, at most `width` code points written, rest zeroed.
void utf8_to_ucs4(std::string_view s, uint32_t *out, size_t width);

// str.isalnum of a well-formed UTF-8 text.
bool is_alnum(std::string_view s);
// "".join(s.split()): appends to out; false when s holds no whitespace.
bool remove_whitespace(std::string_view s, std::string &out);

// MD5 (RFC 1321) digest.
std::array<uint8_t, 16> md5(const void *data, size_t n);
// The digest read as one unsigned big-endian integer.
py::object md5_int(std::string_view bytes);

}  // namespace kx::drimosa::text
