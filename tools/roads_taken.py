"""Print the native roads a script takes (default: the quickstart), one
`module: road` line each, so that two environments can be compared:

    python tools/roads_taken.py [script.py] > roads.txt

Each module of the package counts the calls each of its roads took
(`_roads()`); a road listed here was taken at least once by the script."""
import contextlib
import io
import runpy
import sys
from pathlib import Path


def main():
    script = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "examples" / "quickstart.py")
    with contextlib.redirect_stdout(io.StringIO()):
        runpy.run_path(str(script), run_name="__main__")
    for name in sorted(sys.modules):
        module = sys.modules[name]
        roads = getattr(module, "_roads", None) if name.startswith("kestrix_libs") else None
        if callable(roads):
            for road, count in sorted(roads().items()):
                if count:
                    print(f"{name}: {road}")


if __name__ == "__main__":
    main()
