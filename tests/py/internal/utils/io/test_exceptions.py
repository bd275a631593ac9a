"""The file-error classes: one class per name, whatever the order and the threads that ask."""
import json
import pickle
import subprocess
import sys
import textwrap

from orvex.__internal.utils.io import exceptions as errors

NAMES = [
    "FolderCreationError", "FolderCopyError", "FileCopyError", "FileRenameError", "FileRemovalError",
    "FolderRemovalError", "JSONFileCreationError", "JSONFileParseError", "YAMLFileParseError",
    "YAMLFileCreationError", "TXTFileCreationError",
]


def test_every_class_is_a_file_operation_error_named_at_module_level():
    from orvex.__internal.utils.io.exceptions import FileCopyError

    assert FileCopyError is errors.FileCopyError
    assert issubclass(errors.FileOperationError, Exception)
    for name in NAMES:
        cls = getattr(errors, name)
        assert cls.__bases__ == (errors.FileOperationError,)
        assert repr(cls) == "<class 'orvex.__internal.utils.io.exceptions.{}'>".format(name)
        error = pickle.loads(pickle.dumps(cls("couldn't do it: /a")))
        assert type(error) is cls and str(error) == "couldn't do it: /a"
    assert set(NAMES) <= set(dir(errors))
    assert not hasattr(errors, "FileError")


RACE = """
    import json, sys, threading
    sys.setswitchinterval(1e-6)  # threads switch inside the first look-up
    from orvex.__internal.utils.io import exceptions as errors

    names = {names}
    start = threading.Barrier(len(names))
    seen = {{}}

    def look_up(name):
        start.wait()
        seen[name] = getattr(errors, name)

    threads = [threading.Thread(target=look_up, args=(name,)) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps([seen[name] is getattr(errors, name) and seen[name].__bases__ == (errors.FileOperationError,)
                      for name in names]))
"""


def test_threads_asking_first_all_get_the_same_classes():
    code = textwrap.dedent(RACE.format(names=NAMES))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [True] * len(NAMES)
