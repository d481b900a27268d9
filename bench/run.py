"""Run every benchmark (bench_*.py beside this file), or those named, then
print the table of all cases and those below 1.0 against their strongest
baseline.

    python bench/run.py [--scale X] [name ...]

--scale multiplies the row counts (0.1 for a quick pass)."""
import importlib
import pathlib
import sys
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import common  # noqa: E402  (reads --scale off the command line)


def main(argv):
    names = argv or sorted(p.stem for p in HERE.glob("bench_*.py"))
    failed = []
    for name in names:
        module = name if name.startswith("bench_") else f"bench_{name}"
        print(f"\n## {module} (scale {common.SCALE:g})", flush=True)
        common.header_both()
        t0 = time.perf_counter()
        try:
            importlib.import_module(module).main()
        except Exception:
            traceback.print_exc()
            failed.append(module)
        print(f"{module}: {time.perf_counter() - t0:.1f} s", flush=True)
    common.summary()
    if failed:
        print("failed:", ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv[1:])
