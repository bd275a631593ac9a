"""The package as users install it: the wheel `pip wheel .` builds, installed with its dependencies
into a fresh virtual environment. The wheel and the environment are made once per test session."""
import os
import subprocess
import sys
import zipfile

import pytest

# The first test of a session builds the wheel from scratch (a full build, several minutes on a
# fresh clone) and installs it with its dependencies; the time counts against that test.
pytestmark = pytest.mark.timeout(3600)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PUBLIC_MODULES = [
    "orvex.api",
    "orvex.exceptions",
    "orvex.computer_vision.exceptions",
    "orvex.computer_vision.object_detection.algorithm",
    "orvex.computer_vision.object_detection.api",
    "orvex.computer_vision.object_detection.exceptions",
    "orvex.computer_vision.object_detection.tasks",
    "orvex.computer_vision.object_detection.utils",
]


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    assert result.returncode == 0, " ".join(command) + "\n" + result.stdout + result.stderr
    return result


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    """The one wheel `pip wheel .` builds, from a build folder of its own that later sessions reuse."""
    output = tmp_path_factory.mktemp("wheel")
    run([sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation", "-w", str(output),
         "-Cbuild-dir=" + os.path.join(ROOT, "build", "wheel"), ROOT], timeout=1800)
    built = os.listdir(output)
    assert len(built) == 1 and built[0].endswith(".whl"), built
    return os.path.join(output, built[0])


@pytest.fixture(scope="session")
def installed(wheel, tmp_path_factory):
    """A fresh virtual environment holding the wheel with its dependencies, and mypy."""
    venv = tmp_path_factory.mktemp("venv")
    run([sys.executable, "-m", "venv", str(venv)], timeout=300)
    python = os.path.join(venv, "bin", "python")
    run([python, "-m", "pip", "install", "-q", wheel, "mypy"], timeout=900)
    return venv


def in_scratch(installed, tmp_path):
    """Options that run a command of the environment away from the source tree."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    env.update(ORVEX_HOME=str(tmp_path / "home"), PATH=os.path.join(installed, "bin") + os.pathsep + env["PATH"])
    return {"cwd": str(tmp_path), "env": env, "timeout": 600}


def test_wheel_holds_built_modules_stubs_and_command_not_sources(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    assert not [n for n in names if n.endswith((".cpp", ".hpp"))]
    assert "orvex/py.typed" in names
    for module in PUBLIC_MODULES:
        assert module.replace(".", "/") + ".pyi" in names
    assert [n for n in names if n.endswith(".data/scripts/orvex")]
    # The companion libraries that modules open beside themselves on first use.
    for library in ("orvex/__internal/utils/io/liborvex_image_decode.so",
                    "orvex/__internal/utils/io/liborvex_yaml_read.so",
                    "orvex/__internal/controllers/dataset/liborvex_dataset_images.so"):
        assert library in names


def test_installed_command_and_modules(installed, tmp_path):
    options = in_scratch(installed, tmp_path)
    command = os.path.join(installed, "bin", "orvex")
    with open(command) as script:
        assert script.readline() == "#!" + os.path.join(installed, "bin", "python") + "\n"
    # The command loads nothing on the way to its help screen that the tool does not need: the
    # help is answered from the command table, before the tool's modules load.
    shown = run([command, "--help"], **dict(options, env=dict(options["env"], PYTHONPROFILEIMPORTTIME="1")))
    development = os.path.join(os.path.dirname(sys.executable), "orvex")
    assert "Orvex CLI" in shown.stdout
    assert shown.stdout == run([development, "--help"], **options).stdout
    loaded = {line.rsplit("|", 1)[-1].strip() for line in shown.stderr.splitlines() if line.startswith("import time:")}
    assert "re" not in loaded and "orvex.__main__" in loaded and "orvex.__internal.cli" not in loaded
    python = os.path.join(installed, "bin", "python")
    run([python, "-c", "import importlib, sys\nfor m in sys.argv[1:]: importlib.import_module(m)"] + PUBLIC_MODULES,
        **options)


def test_stubs_match_the_modules(installed, tmp_path):
    config = tmp_path / "mypy.ini"
    # celery and python-socketio ship no type information; the stubs name their types all the same.
    config.write_text("[mypy]\n[mypy-celery.*,socketio.*]\nignore_missing_imports = True\n")
    python = os.path.join(installed, "bin", "python")
    # Classes bound from C++ are disjoint bases, as every extension class without a __dict__ is;
    # stubtest's marker for that is too new for the type checkers users have.
    run([python, "-m", "mypy.stubtest", "--concise", "--ignore-disjoint-bases", "--mypy-config-file", str(config),
         "--allowlist", os.path.join(ROOT, "stubs", "stubtest-allowlist.txt")] + PUBLIC_MODULES,
        **in_scratch(installed, tmp_path))


MISUSE = """
from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from orvex.computer_vision.object_detection.utils import Video

algorithm = ObjectDetectionAlgorithm("f", "s", "a", "http://x", cuda_available=False, container_id=1)
algorithm.load_weights(7)
for frame, detections in algorithm.detect(Video("v.avi")):
    frame.no_such_attribute
"""


def test_example_type_checks_against_the_installed_package(installed, tmp_path):
    python = os.path.join(installed, "bin", "python")
    options = in_scratch(installed, tmp_path)
    mypy = [python, "-m", "mypy", "--no-incremental", "--strict", "--cache-dir", str(tmp_path / "cache")]
    run(mypy + [os.path.join(ROOT, "examples", "client_library.py")], **options)
    # The types are the stubs' own, not Any: misuse is reported.
    (tmp_path / "misuse.py").write_text(MISUSE)
    result = subprocess.run(mypy + ["misuse.py"], capture_output=True, text=True, **options)
    assert result.returncode == 1
    assert '"load_weights" of "ObjectDetectionAlgorithm" has incompatible type "int"' in result.stdout
    assert '"ndarray[' in result.stdout and '"no_such_attribute"' in result.stdout
