"""Errors of the file and data operations; each carries one message naming the path(s)."""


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
