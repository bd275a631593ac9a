"""Writes the typing stubs of the package's public modules, imported from the build tree.

    python stubgen.py TREE OUTPUT_DIR PATTERN_DIR MODULE...

Each module's stub is what nanobind's stub generator reads from the loaded module, completed by
PATTERN_DIR/<module>.pattern where one exists (types the generator cannot see: classes built at
run time, arguments taken as plain Python objects).
"""
import os
import sys


def main():
    tree, output_dir, pattern_dir, *modules = sys.argv[1:]
    # A development environment's editable install would load the installed copies instead.
    sys.meta_path[:] = [finder for finder in sys.meta_path if "editable" not in type(finder).__module__]
    sys.path.insert(0, tree)
    from nanobind.stubgen import main as stubgen

    for module in modules:
        output = os.path.join(output_dir, *module.split(".")) + ".pyi"
        os.makedirs(os.path.dirname(output), exist_ok=True)
        arguments = ["-q", "-m", module, "-o", output]
        pattern = os.path.join(pattern_dir, module + ".pattern")
        if os.path.exists(pattern):
            arguments += ["-p", pattern]
        stubgen(arguments)


if __name__ == "__main__":
    main()
