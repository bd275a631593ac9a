import grp
import os
import pwd
import subprocess

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from orvex.__internal.utils import system
from orvex.__internal.utils.io import exceptions as io_errors
from orvex.__internal.utils.io import info as io_info
from orvex.__internal.utils.io import operations as io_operations


@pytest.mark.parametrize(
    "parts, joined",
    [
        (("a", "b", "c"), "a/b/c"),
        (("a", "/b", "c"), "/b/c"),
        (("a", "b", ""), "a/b/"),
        (("a/", "b"), "a/b"),
        (("", "b"), "b"),
        (("a",), "a"),
        (("a", "../b/./c"), "a/../b/./c"),
    ],
)
def test_join_paths(parts, joined):
    assert system.join_paths(*parts) == joined


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a",), {"b": "c"}), (("a", 1), {}), (("a", b"b"), {})])
def test_join_paths_refuses(args, kwargs):
    with pytest.raises(TypeError):
        system.join_paths(*args, **kwargs)


@pytest.mark.parametrize(
    "url, name",
    [
        ("https://example.com/files/archive.zip?token=1&x=2", "archive.zip"),
        ("https://example.com/files/", ""),
        ("https://example.com", ""),
        ("http://example.com/a/data.tar.gz;type=i#part", "data.tar.gz"),
        ("https://example.com/a/b%20c.jpg", "b%20c.jpg"),
        ("s3://bucket/key;v=1", "key;v=1"),
        ("relative/path/file.txt", "file.txt"),
    ],
)
def test_get_filename_from_url(url, name):
    assert system.get_filename_from_url(url) == name
    assert system.get_filename_from_url(url=url) == name


def test_absolute_and_home_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert system.get_absolute_path("a/b/../../c/./d") == str(tmp_path / "c" / "d")
    assert system.get_absolute_path(relative_path="/x//y/../z/") == "/x/z"
    monkeypatch.setenv("HOME", "/some/where/")
    assert system.get_home_path() == "/some/where"
    monkeypatch.delenv("HOME")
    assert system.get_home_path() == pwd.getpwuid(os.getuid()).pw_dir


def test_links_and_file_removal(tmp_path):
    (tmp_path / "folder").mkdir()
    (tmp_path / "file").write_text("x")
    system.create_file_symlink("file", str(tmp_path / "file-link"))
    system.create_folder_symlink(source="folder", destination=str(tmp_path / "folder-link"))
    system.create_file_symlink("not-there", str(tmp_path / "dangling"))
    assert os.readlink(tmp_path / "file-link") == "file" and (tmp_path / "file-link").read_text() == "x"
    assert (tmp_path / "folder-link").is_dir() and os.readlink(tmp_path / "dangling") == "not-there"

    with pytest.raises(FileExistsError):
        system.create_file_symlink("folder", str(tmp_path / "file-link"))
    assert os.readlink(tmp_path / "file-link") == "file"

    with pytest.raises(IsADirectoryError):
        system.delete_file(str(tmp_path / "folder"))
    with pytest.raises(FileNotFoundError):
        system.delete_file(str(tmp_path / "missing"))
    system.delete_file(str(tmp_path / "file-link"))
    assert (tmp_path / "folder").is_dir() and (tmp_path / "file").exists() and not (tmp_path / "file-link").exists()


# chown needs the right to give files away: these run as root on scratch files.
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="changing owners needs root")
UID, GID = 4321, 5432


@pytest.fixture
def tree(tmp_path):
    """top/{f1, a/{f2, b/{f3}}, link -> outside file}; every path owned by root."""
    top = tmp_path / "top"
    (top / "a" / "b").mkdir(parents=True)
    for path in ("f1", "a/f2", "a/b/f3"):
        (top / path).write_text(path)
    outside = tmp_path / "outside"
    outside.write_text("")
    (top / "link").symlink_to(outside)
    return top


def needs_file_test():
    # A recursive chown asks the package's file-information module whether the path is a file.
    pytest.importorskip("orvex.__internal.utils.io.info")


def owners(top):
    found = {"": os.lstat(top)[4:6]}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, top)] = tuple(os.lstat(path)[4:6])
    return {path: tuple(ids) for path, ids in found.items()}


@needs_root
def test_chown_walks_the_whole_tree(tree):
    needs_file_test()
    system.chown(str(tree), UID, GID, recursive=True)
    assert set(owners(tree).values()) == {(UID, GID)}
    assert os.stat(tree.parent / "outside")[4:6] == (0, 0)  # a link in the tree is not followed


@needs_root
@pytest.mark.parametrize(
    "target, user, group, recursive, changed",
    [
        ("", UID, GID, False, {""}),  # a folder alone
        ("f1", UID, GID, True, {"f1"}),  # a file is changed alone, recursive or not
        ("missing", UID, GID, True, set()),  # nothing to walk, no error
        ("a", "daemon", None, False, {"a"}),  # the group takes the user's name
    ],
)
def test_chown_changes_only_what_it_should(tree, target, user, group, recursive, changed):
    if recursive:
        needs_file_test()
    system.chown(str(tree / target), user, group, recursive)
    ids = (pwd.getpwnam(user).pw_uid, grp.getgrnam(user).gr_gid) if isinstance(user, str) else (user, group)
    assert {path for path, owner in owners(tree).items() if owner != (0, 0)} == changed
    assert all(owner == ids for path, owner in owners(tree).items() if path in changed)


@needs_root
def test_chown_stops_at_the_first_refused_change_in_walk_order(tree):
    needs_file_test()
    # An immutable file refuses a new owner even to root.
    if subprocess.run(["chattr", "+i", str(tree / "a" / "f2")], capture_output=True).returncode:
        pytest.skip("the file system has no immutable flag")
    try:
        with pytest.raises(PermissionError):
            system.chown(path=str(tree), user=UID, group=GID, recursive=True)
    finally:
        subprocess.run(["chattr", "-i", str(tree / "a" / "f2")], check=True)
    # Each folder, then its folders, then its files; then the next folder down.
    assert {path for path, owner in owners(tree).items() if owner == (UID, GID)} == {"", "a", "f1", "link", "a/b"}


@pytest.mark.parametrize("user, group, error", [("orvex-nobody", None, LookupError), ("root", "orvex-none", LookupError)])
def test_chown_unknown_names(tmp_path, user, group, error):
    with pytest.raises(error):
        system.chown(str(tmp_path), user, group)


# File names as the file system holds them: any bytes but "/" and NUL, many of them no UTF-8.
byte_names = st.binary(min_size=1, max_size=12).filter(lambda b: b"/" not in b and b"\0" not in b
                                                        and b not in (b".", b".."))


@settings(max_examples=60, deadline=None)
@given(parent=byte_names, name=byte_names)
def test_paths_cross_as_the_os_module_takes_them(tmp_path_factory, parent, name):
    # In as os.fsencode gives the bytes of a str, out as os.fsdecode makes one: the same bytes.
    folder = os.fsdecode(parent)
    joined = system.join_paths(folder, os.fsdecode(name))
    assert os.fsencode(joined) == parent + b"/" + name
    assert os.fsencode(system.get_absolute_path("/" + joined)) == b"/" + parent + b"/" + name
    # Files of such names are made, found and removed, and a failure names them escaped.
    base = tmp_path_factory.mktemp("names")
    path = os.path.join(str(base), folder)
    io_operations.create_folder_if_it_doesnt_exist(path)
    assert os.path.isdir(os.fsencode(str(base)) + b"/" + parent) and io_info.folder_exists(path)
    io_operations.remove_folder(path)
    with pytest.raises(io_errors.FolderRemovalError) as refused:
        io_operations.remove_folder(path)
    message = str(refused.value)
    assert message == "couldn't remove " + path.encode("utf-8", "backslashreplace").decode("utf-8")
    message.encode("utf-8")  # text that any output takes
