"""Run every benchmark (bench_*.py beside this file), or those named.

    python bench/run.py [name ...]
"""
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def main(argv):
    names = argv or sorted(p.stem for p in HERE.glob("bench_*.py"))
    print(f"{'case':<60s} {'native_s':>10s} {'baseline_s':>10s} {'ratio':>9s}")
    for name in names:
        importlib.import_module(name if name.startswith("bench_") else f"bench_{name}").main()


if __name__ == "__main__":
    main(sys.argv[1:])
