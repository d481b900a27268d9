"""Vector code is compiled for the targets kx/cpu.hpp defines beside its
run-time tests, so a kernel never runs an instruction set the tests did not
find; it is switched on by KX_X86 alone and written once for both levels."""
import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2] / "src"
CPU = SRC / "core" / "include" / "kx" / "cpu.hpp"
TARGETS = ("KX_AVX2_TARGET", "KX_AVX512_TARGET")


def _sources():
    for path in sorted(p for p in SRC.rglob("*") if p.suffix in {".cpp", ".hpp", ".h"}):
        yield str(path.relative_to(SRC)), path.read_text()


@pytest.mark.parametrize("name", TARGETS)
def test_every_set_a_target_names_is_tested_at_run_time(name):
    text = CPU.read_text()
    sets = re.search(rf'#define {name} "([^"]+)"', text).group(1).split(",")
    tested = set(re.findall(r'__builtin_cpu_supports\("(\w+)"\)', text))
    assert set(sets) <= tested, f"{name} names {sorted(set(sets) - tested)} that kx::cpu never tests"


def test_targets_are_only_the_ones_beside_the_tests():
    found = []
    for rel, text in _sources():
        for number, line in enumerate(text.splitlines(), 1):
            for m in re.finditer(r"target\(([^)]*)\)", line):
                if "__attribute__" in line and m.group(1) not in TARGETS:
                    found.append(f"{rel}:{number}: {m.group(0)}")
    assert not found


def test_x86_code_is_switched_by_kx_x86_alone():
    found = [
        f"{rel}:{number}: {line.strip()}"
        for rel, text in _sources()
        for number, line in enumerate(text.splitlines(), 1)
        if re.match(r"\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(KX_(?!X86\b)\w+|__x86_64__|__AVX\w*)", line)
        and not rel.endswith("kx/cpu.hpp")
    ]
    assert not found


def test_no_kernel_is_written_by_hand_for_each_level():
    found = []
    for rel, text in _sources():
        names = set(re.findall(r"\b(\w+)_avx512\s*\(", text)) & set(re.findall(r"\b(\w+)_avx2\s*\(", text))
        found += [f"{rel}: {n}_avx2 and {n}_avx512" for n in sorted(names)]
    assert not found
