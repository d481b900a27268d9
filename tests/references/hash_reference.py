"""Keys that pile onto one bucket of a hash: under the fixed mixer the
package's tables used before their mix was drawn per process (whose inverse
is public), and under a replayed draw (KX_HASH_SEED), whose words follow
from the seed as the core computes them."""
import numpy as np

M64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
ROUNDS = 4


def _inverse_xorshift(x, s):
    y = x
    for _ in range(64 // s + 1):
        y = x ^ (y >> s)
    return y & M64


def unmix64(h):
    """The x whose old fixed mix (xorshift-multiply, public constants) is h."""
    x = _inverse_xorshift(h, 31)
    x = (x * pow(0x94D049BB133111EB, -1, 1 << 64)) & M64
    x = _inverse_xorshift(x, 27)
    x = (x * pow(0xBF58476D1CE4E5B9, -1, 1 << 64)) & M64
    return _inverse_xorshift(x, 30)


def old_colliding_ints(count, low_bits=24):
    """Distinct int64 keys whose old fixed mix shares its low `low_bits` bits:
    one slot and one long probe for every table that took `mix & mask`."""
    keys = [unmix64((j << low_bits) | 0x5A5A5A & ((1 << low_bits) - 1)) for j in range(count)]
    return np.array(keys, dtype=np.uint64).view(np.int64)


def old_colliding_texts(count, low_bits=24):
    """Distinct 8-character str whose old text hash shares its low bits."""
    h0 = GOLDEN ^ ((8 * 0xFF51AFD7ED558CCD) & M64) ^ 1  # 8 bytes of kind 1
    out = []
    for j in range(count):
        w = unmix64(unmix64((j << low_bits) | 0x3C3C3C)) ^ h0
        out.append(w.to_bytes(8, "little").decode("latin-1"))
    return out


def _words(seed):
    s = seed & M64
    words = []
    for _ in range(ROUNDS * 6):
        s = (s + GOLDEN) & M64
        z = s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        words.append(z ^ (z >> 31))
    return words


def draw(seed):
    """[(mul, add), ...] of each round of the draw KX_HASH_SEED=seed gives."""
    words = _words(seed)
    return [(words[6 * r] | 1, words[6 * r + 1]) for r in range(ROUNDS)]


def _fold(a, b):
    p = a * b
    return (p & M64) ^ (p >> 64)


def text_hash(text, seed, round_=0):
    """The core's keyed hash of a str of one byte a character (latin-1)
    under round `round_` of the draw KX_HASH_SEED=seed."""
    k = _words(seed)[6 * round_ + 2: 6 * round_ + 6]
    data = text.encode("latin-1")
    n = len(data)
    h = k[0] ^ 1 ^ ((n * GOLDEN) & M64)
    i = 0
    while i + 8 <= n:
        h = _fold(h ^ int.from_bytes(data[i:i + 8], "little") ^ k[1], k[2])
        i += 8
    return _fold(h ^ int.from_bytes(data[i:], "little") ^ k[3], k[2] ^ n)


def one_slot_texts(count, seed, low_bits=10, widths=(8,)):
    """str of digits (of the widths in turn) whose hash under the draw's
    first round agrees in its low bits: one slot of a small text index for
    all of them."""
    out, j = [], 0
    while len(out) < count:
        t = f"{j:0{widths[j % len(widths)]}d}"
        if text_hash(t, seed) & ((1 << low_bits) - 1) == 0:
            out.append(t)
        j += 1
    return out


def one_home_keys(count, mix, top=0xA5):
    """uint64 keys whose mix (mul * key + add) has the same top 24 bits: one
    home bucket, and one partition and probe start, for all of them."""
    mul, add = mix
    inv = pow(mul, -1, 1 << 64)
    return np.array([((((top << 40) | j) - add) * inv) & M64 for j in range(count)], dtype=np.uint64)
