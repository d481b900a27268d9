"""Keys that pile onto one bucket of a hash: under the fixed mixer the
package's tables used before their mix was drawn per process (whose inverse
is public), and under a replayed draw (KX_HASH_SEED), whose words follow
from the seed as the core computes them."""
import functools

import numpy as np

M64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
ROUNDS = 4


def _inverse_xorshift(x, s):
    y = x
    for _ in range(64 // s + 1):
        y = x ^ (y >> np.uint64(s))
    return y


def unmix64(h):
    """The x whose old fixed mix (xorshift-multiply, public constants) is h,
    for a uint64 array h (products wrap as the mix's do)."""
    x = _inverse_xorshift(h, 31)
    x = x * np.uint64(pow(0x94D049BB133111EB, -1, 1 << 64))
    x = _inverse_xorshift(x, 27)
    x = x * np.uint64(pow(0xBF58476D1CE4E5B9, -1, 1 << 64))
    return _inverse_xorshift(x, 30)


def _low_bits_keys(count, low_bits, pattern):
    return (np.arange(count, dtype=np.uint64) << np.uint64(low_bits)) | np.uint64(pattern)


def old_colliding_ints(count, low_bits=24):
    """Distinct int64 keys whose old fixed mix shares its low `low_bits` bits:
    one slot and one long probe for every table that took `mix & mask`."""
    return unmix64(_low_bits_keys(count, low_bits, 0x5A5A5A & ((1 << low_bits) - 1))).view(np.int64)


def old_colliding_texts(count, low_bits=24):
    """Distinct 8-character str whose old text hash shares its low bits."""
    h0 = np.uint64(GOLDEN ^ ((8 * 0xFF51AFD7ED558CCD) & M64) ^ 1)  # 8 bytes of kind 1
    raw = (unmix64(unmix64(_low_bits_keys(count, low_bits, 0x3C3C3C))) ^ h0).astype("<u8").tobytes()
    return [raw[i:i + 8].decode("latin-1") for i in range(0, len(raw), 8)]


@functools.cache
def _words(seed):
    s = seed & M64
    words = []
    for _ in range(ROUNDS * 6):
        s = (s + GOLDEN) & M64
        z = s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        words.append(z ^ (z >> 31))
    return tuple(words)


def draw(seed):
    """[(mul, add), ...] of each round of the draw KX_HASH_SEED=seed gives."""
    words = _words(seed)
    return [(words[6 * r] | 1, words[6 * r + 1]) for r in range(ROUNDS)]


def _mul128(a, b):
    """The low and high words of a * b, for uint64 arrays a and b."""
    m32 = np.uint64(0xFFFFFFFF)
    s32 = np.uint64(32)
    a_lo, a_hi, b_lo, b_hi = a & m32, a >> s32, b & m32, b >> s32
    lo_lo, hi_lo, lo_hi = a_lo * b_lo, a_hi * b_lo, a_lo * b_hi
    cross = (lo_lo >> s32) + (hi_lo & m32) + lo_hi
    return (cross << s32) | (lo_lo & m32), a_hi * b_hi + (hi_lo >> s32) + (cross >> s32)


def _fold_np(a, b):
    lo, hi = _mul128(a, b)
    return lo ^ hi


def _eight_byte_texts(tag, start, count):
    """tag and 7 digits of start + j: the texts and their bytes as a
    little-endian word each."""
    j = np.arange(start, start + count, dtype=np.uint64)
    w = np.full(count, ord(tag), dtype=np.uint64)
    for i in range(7):
        digit = (j // np.uint64(10 ** (6 - i))) % np.uint64(10)
        w |= (digit + np.uint64(48)) << np.uint64(8 * (i + 1))
    return j, w


def one_home_texts(count, seed, round_=0, bits=11, widths=(8,)):
    """str whose hash under round `round_` of the draw KX_HASH_SEED=seed has
    the same top `bits` bits: one home, in a text table of up to 2**bits
    slots, for all of them. The first round starts from this process's own
    str hash (replayed where PYTHONHASHSEED is the same): the texts are a
    letter and digits of the widths in turn. A later round hashes the text
    (texts of 8 characters, a letter for the round and 7 digits)."""
    top = 0x5A5 & ((1 << bits) - 1)
    out, start, chunk = [], 0, 1 << 18
    if round_ == 0:
        mul, add = draw(seed)[0]
        while len(out) < count:
            texts = [f"a{j:0{widths[j % len(widths)] - 1}d}" for j in range(start, start + chunk)]
            h = np.array([hash(t) for t in texts], dtype=np.int64).view(np.uint64)
            homes = (h * np.uint64(mul) + np.uint64(add)) >> np.uint64(64 - bits)
            out += [texts[i] for i in np.flatnonzero(homes == top)]
            start += chunk
        return out[:count]
    k = _words(seed)[6 * round_ + 2: 6 * round_ + 6]
    h0 = np.uint64(k[0] ^ 1 ^ ((8 * GOLDEN) & M64))
    k1, k2, k3, k2n = (np.uint64(x) for x in (k[1], k[2], k[3], k[2] ^ 8))
    while len(out) < count:
        j, w = _eight_byte_texts("abcd"[round_], start, chunk)
        h = _fold_np(_fold_np(h0 ^ w ^ k1, k2) ^ k3, k2n)
        out += [f"{'abcd'[round_]}{int(i):07d}" for i in j[(h >> np.uint64(64 - bits)) == top]]
        start += chunk
    return out[:count]


def low_str_hash_texts(count, bits=12):
    """str whose hash in this process (the interpreter's own, which anyone
    who knows PYTHONHASHSEED computes) shares its low `bits` bits."""
    low, mask = 0x5A5 & ((1 << bits) - 1), (1 << bits) - 1
    out, start, chunk = [], 0, 1 << 16
    while len(out) < count:
        texts = [f"s{j}" for j in range(start, start + chunk)]
        out += [t for t in texts if hash(t) & mask == low]
        start += chunk
    return out[:count]


def one_home_keys(count, mix, top=0xA5):
    """uint64 keys whose mix (mul * key + add) has the same top 24 bits: one
    home bucket, and one partition and probe start, for all of them."""
    mul, add = mix
    inv = pow(mul, -1, 1 << 64)
    return np.array([((((top << 40) | j) - add) * inv) & M64 for j in range(count)], dtype=np.uint64)


def every_round_keys(count, draw, top_bits=4, seed=0):
    """uint64 keys whose mix has its top `top_bits` bits zero under every
    round of the draw: the first few buckets of a small table for all of
    them whatever round it tries, so every round overruns."""
    (mul0, add0), *rest = draw
    inv0 = np.uint64(pow(mul0, -1, 1 << 64))
    rng = np.random.default_rng(seed)
    out = []
    with np.errstate(over="ignore"):
        while len(out) < count:
            # Round 0 by construction: mixes with those top bits zero, unmixed.
            k = (rng.integers(0, 1 << (64 - top_bits), 1 << 18, dtype=np.uint64) - np.uint64(add0)) * inv0
            keep = np.ones(len(k), bool)
            for mul, add in rest:
                keep &= (k * np.uint64(mul) + np.uint64(add)) >> np.uint64(64 - top_bits) == 0
            out.extend(k[keep].tolist())
    return np.array(out[:count], dtype=np.uint64)


def every_round_words(count, seed, top_bits=3):
    """Words of 8 characters (a letter and 7 digits) whose keyed hash of
    their bytes (no width salt, round 0's keys), mixed as a table of plain
    keys mixes it, has its top `top_bits` bits zero under every round of
    the draw KX_HASH_SEED=seed: the first buckets of a small table of such
    hashes, whatever round it tries."""
    k = _words(seed)[2:6]
    h0 = np.uint64(k[0] ^ ((8 * GOLDEN) & M64))
    k1, k2, k3, k2n = (np.uint64(x) for x in (k[1], k[2], k[3], k[2] ^ 8))
    out, start, chunk = [], 0, 1 << 20
    with np.errstate(over="ignore"):
        while len(out) < count:
            j, w = _eight_byte_texts("w", start, chunk)
            h = _fold_np(_fold_np(h0 ^ w ^ k1, k2) ^ k3, k2n)
            keep = np.ones(chunk, bool)
            for mul, add in draw(seed):
                keep &= (h * np.uint64(mul) + np.uint64(add)) >> np.uint64(64 - top_bits) == 0
            out += [f"w{int(i):07d}" for i in j[keep]]
            start += chunk
    return out[:count]
