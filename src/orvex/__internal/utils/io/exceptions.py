"""Errors of the file and data operations; each carries one message naming the path(s).

The classes are made the first time one of them is looked up: the console tool loads this module
on every start but raises none of them there, and making a dozen classes is a noticeable part of
that start.
"""

__all__ = [
    "FileOperationError",
    "FolderCreationError",
    "FolderCopyError",
    "FileCopyError",
    "FileRenameError",
    "FileRemovalError",
    "FolderRemovalError",
    "JSONFileCreationError",
    "JSONFileParseError",
    "YAMLFileParseError",
    "YAMLFileCreationError",
    "TXTFileCreationError",
]


def _make_classes():
    class FileOperationError(Exception):
        """A folder, file or data-file operation failed."""

    class FolderCreationError(FileOperationError):
        pass

    class FolderCopyError(FileOperationError):
        pass

    class FileCopyError(FileOperationError):
        pass

    class FileRenameError(FileOperationError):
        pass

    class FileRemovalError(FileOperationError):
        pass

    class FolderRemovalError(FileOperationError):
        pass

    class JSONFileCreationError(FileOperationError):
        pass

    class JSONFileParseError(FileOperationError):
        pass

    class YAMLFileParseError(FileOperationError):
        pass

    class YAMLFileCreationError(FileOperationError):
        pass

    class TXTFileCreationError(FileOperationError):
        pass

    classes = {}
    for cls in (FileOperationError, FolderCreationError, FolderCopyError, FileCopyError, FileRenameError,
                FileRemovalError, FolderRemovalError, JSONFileCreationError, JSONFileParseError,
                YAMLFileParseError, YAMLFileCreationError, TXTFileCreationError):
        cls.__qualname__ = cls.__name__  # module-level names, as pickle and repr expect
        classes[cls.__name__] = cls
    return classes


def __getattr__(name):
    if name not in __all__:
        raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
    namespace = globals()
    classes = namespace.get("_classes")
    if classes is None:
        # Threads racing here all keep the first set stored, so every class exists once.
        classes = namespace.setdefault("_classes", _make_classes())
    namespace.update(classes)
    return classes[name]


def __dir__():
    return sorted(set(globals()) | set(__all__))
