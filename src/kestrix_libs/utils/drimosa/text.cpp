// Text helpers for the string kernels.
#include "text.hpp"

#include <cstring>

#include "kx/cpython.hpp"
#include "kx/numpy.hpp"
#include "kx/utf8.hpp"

namespace kx::drimosa::text {

namespace {

PyObject *numpy_str_type() {
    return kept<"numpy", "str_">().ptr();
}

// A marker that can never equal a str by the interpreter's == (no custom __eq__).
bool never_equals_str(PyObject *o) {
    // Only exact types are listed, so a subclass that could define its own __eq__ is not skipped;
    // bool cannot be subclassed.
    return o == Py_None || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) || PyBytes_CheckExact(o);
}

// Decode one code point of well-formed UTF-8 at s[i]; advances i.
inline uint32_t next_code_point(std::string_view s, size_t &i) {
    // Each continuation byte carries six bits, and the lead byte keeps 6 - extra bits. For é, the
    // bytes 0xC3 0xA9 give extra 1, and (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F) = 0xE9. Nothing is
    // bounds-checked, so the input must be well-formed.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    uint32_t cp = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += extra + 1;
    return cp;
}

inline bool ascii_space(unsigned char c) {
    // These are the ASCII code points the interpreter's str.isspace accepts: tab through carriage
    // return, and 0x1C through space.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}
inline bool ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_str_type(PyObject *o) {
    // numpy.str_ is matched by exact type as well; other str subclasses are not treated as text
    // here.
    return PyUnicode_CheckExact(o) || Py_TYPE(o) == (PyTypeObject *)numpy_str_type();
}

std::optional<std::vector<std::string>> string_markers(py::handle container) {
    PyObject *c = container.ptr();
    py::object items;
    // Accepted containers are an exact list, tuple, set or frozenset, or a numpy array of kind U
    // or O. Anything else, such as a dict or a numeric array, returns nothing.
    if (PyList_CheckExact(c) || PyTuple_CheckExact(c) || PyAnySet_CheckExact(c)) {
        items = py::reinterpret_borrow<py::object>(container);
    } else if (const auto a = np::gate<np::Any>(container, np::any_ndim)) {  // any shape: `in` reads every entry
        char kind = a->dtype().kind();
        if (kind != 'U' && kind != 'O') return std::nullopt;
        // `t in arr` is (arr == t).any(): element-wise equality over every entry.
        items = container.attr("ravel"_id)().attr("tolist"_id)();
    } else {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (py::handle item : items) {
        PyObject *o = item.ptr();
        if (never_equals_str(o)) continue;
        // One marker that is neither str-like nor a type that never equals a str makes the whole
        // result nothing.
        if (!is_str_type(o)) return std::nullopt;
        Py_ssize_t n;
        const char *u = PyUnicode_AsUTF8AndSize(o, &n);
        if (!u) {
            // A marker with a surrogate matches only texts that the native
            // walk already hands to the interpreter.
            PyErr_Clear();
            continue;
        }
        // The size is passed explicitly, so a marker with an embedded NUL keeps all its bytes.
        out.emplace_back(u, static_cast<size_t>(n));
    }
    return out;
}

// Equal strs have equal UTF-8, so a byte comparison over a linear scan decides membership.
bool contains(const std::vector<std::string> &markers, std::string_view s) {
    for (const auto &m : markers)
        if (m == s) return true;
    return false;
}

size_t ucs4_length(const uint32_t *p, size_t width) {
    while (width > 0 && p[width - 1] == 0) --width;
    return width;
}

bool ucs4_to_utf8(const uint32_t *p, size_t n, std::string &out) {
    for (size_t i = 0; i < n; ++i) {
        // Surrogates and values above 0x10FFFF have no UTF-8 form. On false, out may already hold
        // the code points before the bad one.
        if (utf8::is_surrogate(p[i]) || p[i] > 0x10FFFF) return false;
        utf8::append(out, p[i]);
    }
    return true;
}

void utf8_to_ucs4(std::string_view s, uint32_t *out, size_t width) {
    size_t i = 0, k = 0;
    while (i < s.size() && k < width) out[k++] = next_code_point(s, i);
    for (; k < width; ++k) out[k] = 0;
}

bool is_alnum(std::string_view s) {
    // An empty string is not alphanumeric, as with str.isalnum.
    if (s.empty()) return false;
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // ASCII bytes take a direct range test; other bytes are decoded and tested with the
        // interpreter's Unicode class.
        if (b < 0x80) {
            if (!ascii_alnum(b)) return false;
            ++i;
        } else {
            uint32_t cp = next_code_point(s, i);  // the class macros evaluate their argument repeatedly
            if (!Py_UNICODE_ISALNUM(cp)) return false;
        }
    }
    return true;
}

// out is appended to, not cleared, and the return tells whether any whitespace was removed.
bool remove_whitespace(std::string_view s, std::string &out) {
    bool found = false;
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (ascii_space(b))
                found = true;
            else
                out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        size_t start = i;
        uint32_t cp = next_code_point(s, i);
        if (Py_UNICODE_ISSPACE(cp))
            found = true;
        else
            out.append(s.data() + start, i - start);
    }
    return found;
}

// ---------------------------------------------------------------------------
// MD5, RFC 1321.
// ---------------------------------------------------------------------------
namespace {

inline uint32_t rotl(uint32_t x, unsigned c) {
    // Every shift amount used lies between 4 and 23, so 32 - c stays a valid shift.
    return (x << c) | (x >> (32 - c));
}

// The 64 steps written out: the compiler keeps the state in registers.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), unsigned S>
inline void step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t) {
    // Callers rotate the roles of a, b, c and d from step to step; only the first argument is
    // written.
    a = b + rotl(a + F(b, c, d) + x + t, S);
}
inline uint32_t fF(uint32_t x, uint32_t y, uint32_t z) {
    // This is a bitwise select: it takes y where x is set and z elsewhere, the same as (x & y) |
    // (~x & z).
    return z ^ (x & (y ^ z));
}
inline uint32_t fG(uint32_t x, uint32_t y, uint32_t z) {
    // The same select, with z choosing x where set and y elsewhere.
    return y ^ (z & (x ^ y));
}
inline uint32_t fH(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t fI(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// One 64-byte block is read as sixteen little-endian words. Its four results are added into h,
// which carries the state to the next block.
void md5_block(uint32_t h[4], const uint8_t *p) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
               uint32_t(p[4 * i + 3]) << 24;
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    step<fF, 7>(a, b, c, d, m[0], 0xd76aa478);
    step<fF, 12>(d, a, b, c, m[1], 0xe8c7b756);
    step<fF, 17>(c, d, a, b, m[2], 0x242070db);
    step<fF, 22>(b, c, d, a, m[3], 0xc1bdceee);
    step<fF, 7>(a, b, c, d, m[4], 0xf57c0faf);
    step<fF, 12>(d, a, b, c, m[5], 0x4787c62a);
    step<fF, 17>(c, d, a, b, m[6], 0xa8304613);
    step<fF, 22>(b, c, d, a, m[7], 0xfd469501);
    step<fF, 7>(a, b, c, d, m[8], 0x698098d8);
    step<fF, 12>(d, a, b, c, m[9], 0x8b44f7af);
    step<fF, 17>(c, d, a, b, m[10], 0xffff5bb1);
    step<fF, 22>(b, c, d, a, m[11], 0x895cd7be);
    step<fF, 7>(a, b, c, d, m[12], 0x6b901122);
    step<fF, 12>(d, a, b, c, m[13], 0xfd987193);
    step<fF, 17>(c, d, a, b, m[14], 0xa679438e);
    step<fF, 22>(b, c, d, a, m[15], 0x49b40821);
    step<fG, 5>(a, b, c, d, m[1], 0xf61e2562);
    step<fG, 9>(d, a, b, c, m[6], 0xc040b340);
    step<fG, 14>(c, d, a, b, m[11], 0x265e5a51);
    step<fG, 20>(b, c, d, a, m[0], 0xe9b6c7aa);
    step<fG, 5>(a, b, c, d, m[5], 0xd62f105d);
    step<fG, 9>(d, a, b, c, m[10], 0x02441453);
    step<fG, 14>(c, d, a, b, m[15], 0xd8a1e681);
    step<fG, 20>(b, c, d, a, m[4], 0xe7d3fbc8);
    step<fG, 5>(a, b, c, d, m[9], 0x21e1cde6);
    step<fG, 9>(d, a, b, c, m[14], 0xc33707d6);
    step<fG, 14>(c, d, a, b, m[3], 0xf4d50d87);
    step<fG, 20>(b, c, d, a, m[8], 0x455a14ed);
    step<fG, 5>(a, b, c, d, m[13], 0xa9e3e905);
    step<fG, 9>(d, a, b, c, m[2], 0xfcefa3f8);
    step<fG, 14>(c, d, a, b, m[7], 0x676f02d9);
    step<fG, 20>(b, c, d, a, m[12], 0x8d2a4c8a);
    step<fH, 4>(a, b, c, d, m[5], 0xfffa3942);
    step<fH, 11>(d, a, b, c, m[8], 0x8771f681);
    step<fH, 16>(c, d, a, b, m[11], 0x6d9d6122);
    step<fH, 23>(b, c, d, a, m[14], 0xfde5380c);
    step<fH, 4>(a, b, c, d, m[1], 0xa4beea44);
    step<fH, 11>(d, a, b, c, m[4], 0x4bdecfa9);
    step<fH, 16>(c, d, a, b, m[7], 0xf6bb4b60);
    step<fH, 23>(b, c, d, a, m[10], 0xbebfbc70);
    step<fH, 4>(a, b, c, d, m[13], 0x289b7ec6);
    step<fH, 11>(d, a, b, c, m[0], 0xeaa127fa);
    step<fH, 16>(c, d, a, b, m[3], 0xd4ef3085);
    step<fH, 23>(b, c, d, a, m[6], 0x04881d05);
    step<fH, 4>(a, b, c, d, m[9], 0xd9d4d039);
    step<fH, 11>(d, a, b, c, m[12], 0xe6db99e5);
    step<fH, 16>(c, d, a, b, m[15], 0x1fa27cf8);
    step<fH, 23>(b, c, d, a, m[2], 0xc4ac5665);
    step<fI, 6>(a, b, c, d, m[0], 0xf4292244);
    step<fI, 10>(d, a, b, c, m[7], 0x432aff97);
    step<fI, 15>(c, d, a, b, m[14], 0xab9423a7);
    step<fI, 21>(b, c, d, a, m[5], 0xfc93a039);
    step<fI, 6>(a, b, c, d, m[12], 0x655b59c3);
    step<fI, 10>(d, a, b, c, m[3], 0x8f0ccc92);
    step<fI, 15>(c, d, a, b, m[10], 0xffeff47d);
    step<fI, 21>(b, c, d, a, m[1], 0x85845dd1);
    step<fI, 6>(a, b, c, d, m[8], 0x6fa87e4f);
    step<fI, 10>(d, a, b, c, m[15], 0xfe2ce6e0);
    step<fI, 15>(c, d, a, b, m[6], 0xa3014314);
    step<fI, 21>(b, c, d, a, m[13], 0x4e0811a1);
    step<fI, 6>(a, b, c, d, m[4], 0xf7537e82);
    step<fI, 10>(d, a, b, c, m[11], 0xbd3af235);
    step<fI, 15>(c, d, a, b, m[2], 0x2ad7d2bb);
    step<fI, 21>(b, c, d, a, m[9], 0xeb86d391);
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

}  // namespace

std::array<uint8_t, 16> md5(const void *data, size_t n) {
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    auto p = static_cast<const uint8_t *>(data);
    size_t full = n / 64;
    for (size_t i = 0; i < full; ++i) md5_block(h, p + 64 * i);
    // Padding needs one 0x80 byte and eight length bytes after the remainder. A remainder under 56
    // fits in one block and anything larger needs two, so 128 bytes suffice. With n = 60 the tail
    // is 128 bytes and the length sits in bytes 120 to 127; n = 0 gives a single block starting
    // with 0x80.
    uint8_t tail[128] = {0};
    size_t rest = n - 64 * full;
    if (rest) std::memcpy(tail, p + 64 * full, rest);
    tail[rest] = 0x80;
    size_t tail_len = rest < 56 ? 64 : 128;
    // The message length in bits, stored least significant byte first.
    uint64_t bits = static_cast<uint64_t>(n) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    for (size_t off = 0; off < tail_len; off += 64) md5_block(h, tail + off);
    std::array<uint8_t, 16> out;
    // Each word of h is written least significant byte first.
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(h[i] >> (8 * k));
    return out;
}

py::object md5_int(std::string_view bytes) {
    // The 16 digest bytes become a Python int through cpython::int_from_big_endian.
    auto d = md5(bytes.data(), bytes.size());
    return steal(cpython::int_from_big_endian(d.data(), d.size()));
}

}  // namespace kx::drimosa::text
