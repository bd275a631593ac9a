import io
import os
import stat
import tarfile
import zipfile
from pathlib import Path

import pytest
import yaml

from orvex.__internal.utils.io import exceptions as errors
from orvex.__internal.utils.io import operations as ops


def test_the_module_offers_its_functions_in_order():
    names = [n for n, v in vars(ops).items() if callable(v) and not n.startswith("_")]
    assert names == [
        "create_folder_if_it_doesnt_exist", "create_folders_if_they_dont_exist", "copy_folder", "copy_file",
        "rename_file", "rename_folder", "remove_file", "remove_files", "remove_folder",
        "remove_folder_if_it_exists", "save_json_to_new_file", "get_json_data_from_file",
        "get_data_from_yaml_file", "save_data_to_yaml_file", "save_to_txt_file", "open_shelve",
        "get_console_input", "read_file_in_chunks", "zip_folder", "unzip_file", "move_files_to_folder",
        "copy_files_to_folder",
    ]
    assert ops.exceptions is errors


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "f.txt").write_text("content")
    (tmp_path / "file.txt").write_text("text")
    (tmp_path / "empty").mkdir()
    return tmp_path


# (call, error class, message); `t` is the scratch folder as text.
FAILURES = [
    (lambda t: ops.create_folder_if_it_doesnt_exist(f"{t}/file.txt"), errors.FolderCreationError,
     "couldn't create {t}/file.txt"),
    (lambda t: ops.copy_folder(f"{t}/missing", f"{t}/x"), errors.FolderCopyError,
     "couldn't copy folder from {t}/missing to {t}/x"),
    (lambda t: ops.copy_folder(f"{t}/folder", f"{t}/empty"), errors.FolderCopyError,
     "couldn't copy folder from {t}/folder to {t}/empty"),
    (lambda t: ops.copy_file(f"{t}/file.txt", f"{t}/folder"), errors.FileCopyError,
     "couldn't copy file from {t}/file.txt to {t}/folder"),
    (lambda t: ops.copy_file(f"{t}/file.txt", f"{t}/no/such/x.txt"), errors.FileCopyError,
     "couldn't copy file from {t}/file.txt to {t}/no/such/x.txt"),
    (lambda t: ops.rename_file(f"{t}/missing", f"{t}/b"), errors.FileRenameError,
     "couldn't rename {t}/missing to {t}/b"),
    (lambda t: ops.rename_folder(f"{t}/missing", f"{t}/b"), errors.FileRenameError,
     "couldn't rename {t}/missing to {t}/b"),
    (lambda t: ops.remove_file(f"{t}/folder"), errors.FileRemovalError, "couldn't remove {t}/folder"),
    (lambda t: ops.remove_file(f"{t}/missing"), errors.FileRemovalError, "couldn't remove {t}/missing"),
    (lambda t: ops.remove_folder(f"{t}/missing"), errors.FolderRemovalError, "couldn't remove {t}/missing"),
    (lambda t: ops.remove_folder_if_it_exists(f"{t}/file.txt"), errors.FolderRemovalError,
     "couldn't remove {t}/file.txt"),
    (lambda t: ops.save_json_to_new_file(f"{t}/d.json", {"x": object()}), errors.JSONFileCreationError,
     "couldn't save json data to {t}/d.json"),
    (lambda t: ops.get_json_data_from_file(f"{t}/missing.json"), errors.JSONFileParseError,
     "couldn't parse json data from {t}/missing.json"),
    (lambda t: ops.get_data_from_yaml_file(f"{t}/missing.yaml"), errors.YAMLFileParseError,
     "couldn't parse yaml data from {t}/missing.yaml"),
    (lambda t: ops.save_data_to_yaml_file(f"{t}/d.yaml", {"x": object()}), errors.YAMLFileCreationError,
     "couldn't save yaml data to {t}/d.yaml"),
    (lambda t: ops.save_to_txt_file(f"{t}/d.txt", 5), errors.TXTFileCreationError,
     "couldn't save txt data to {t}/d.txt"),
]


@pytest.mark.parametrize("call, cls, message", FAILURES)
def test_each_guarded_operation_raises_its_class_with_its_message_alone(tree, call, cls, message):
    with pytest.raises(cls) as caught:
        call(str(tree))
    assert str(caught.value) == message.format(t=tree)
    assert caught.value.args == (message.format(t=tree),)
    assert caught.value.__cause__ is None


class Interrupted(os.PathLike):
    """A path whose reading is hit by Ctrl-C."""

    def __fspath__(self):
        raise KeyboardInterrupt

    def __str__(self):
        return "p"


INTERRUPTED = [
    (lambda p: ops.create_folder_if_it_doesnt_exist(p), errors.FolderCreationError, "couldn't create p"),
    (lambda p: ops.copy_folder(p, p), errors.FolderCopyError, "couldn't copy folder from p to p"),
    (lambda p: ops.copy_file(p, p), errors.FileCopyError, "couldn't copy file from p to p"),
    (lambda p: ops.rename_file(p, p), errors.FileRenameError, "couldn't rename p to p"),
    (lambda p: ops.remove_file(p), errors.FileRemovalError, "couldn't remove p"),
    (lambda p: ops.remove_folder(p), errors.FolderRemovalError, "couldn't remove p"),
    (lambda p: ops.save_json_to_new_file(p, {}), errors.JSONFileCreationError, "couldn't save json data to p"),
    (lambda p: ops.get_json_data_from_file(p), errors.JSONFileParseError, "couldn't parse json data from p"),
    (lambda p: ops.get_data_from_yaml_file(p), errors.YAMLFileParseError, "couldn't parse yaml data from p"),
    (lambda p: ops.save_data_to_yaml_file(p, {}), errors.YAMLFileCreationError, "couldn't save yaml data to p"),
    (lambda p: ops.save_to_txt_file(p, ""), errors.TXTFileCreationError, "couldn't save txt data to p"),
]


@pytest.mark.parametrize("call, cls, message", INTERRUPTED)
@pytest.mark.parametrize("passing", [KeyboardInterrupt, SystemExit])
def test_a_ctrl_c_or_an_exit_during_a_guarded_step_passes_as_it_is(call, cls, message, passing):
    class Hit(Interrupted):
        def __fspath__(self):
            raise passing

    with pytest.raises(passing):
        call(Hit())


def test_messages_show_paths_in_their_text_form(tmp_path):
    with pytest.raises(errors.FileRemovalError) as caught:
        ops.remove_file(tmp_path / "missing")
    assert str(caught.value) == f"couldn't remove {tmp_path}/missing"


def test_create_folders(tmp_path):
    deep = tmp_path / "a" / "b" / "c"
    ops.create_folder_if_it_doesnt_exist(str(deep))
    ops.create_folder_if_it_doesnt_exist(str(deep))
    assert deep.is_dir()
    ops.create_folders_if_they_dont_exist([])
    (tmp_path / "blocker").write_text("")
    with pytest.raises(errors.FolderCreationError):
        ops.create_folders_if_they_dont_exist(
            [str(tmp_path / "one"), str(tmp_path / "blocker"), str(tmp_path / "three")])
    assert (tmp_path / "one").is_dir()
    assert not (tmp_path / "three").exists()


def test_copy_folder_copies_the_tree_with_modes_and_followed_links(tree):
    script = tree / "folder" / "run.sh"
    script.write_text("#!/bin/sh\n")
    script.chmod(0o750)
    os.utime(script, (1_000_000_000, 1_000_000_000))
    (tree / "folder" / "link.txt").symlink_to(tree / "file.txt")
    ops.copy_folder(str(tree / "folder"), str(tree / "new" / "parents" / "copy"))
    copy = tree / "new" / "parents" / "copy"
    assert (copy / "f.txt").read_text() == "content"
    assert stat.S_IMODE((copy / "run.sh").stat().st_mode) == 0o750
    assert (copy / "run.sh").stat().st_mtime == 1_000_000_000
    assert not (copy / "link.txt").is_symlink() and (copy / "link.txt").read_text() == "text"


def test_copy_folder_onto_an_existing_folder_changes_nothing(tree):
    with pytest.raises(errors.FolderCopyError):
        ops.copy_folder(str(tree / "folder"), str(tree / "empty"))
    assert list((tree / "empty").iterdir()) == []


def test_copy_file_replaces_content_only(tree):
    source = tree / "file.txt"
    source.chmod(0o700)
    target = tree / "target.txt"
    target.write_text("old and longer")
    target.chmod(0o640)
    ops.copy_file(str(source), str(target))
    assert target.read_text() == "text"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    with pytest.raises(errors.FileCopyError):
        ops.copy_file(str(source), str(source))
    assert source.read_text() == "text"


def test_rename_replaces_an_existing_file_on_this_system(tree):
    (tree / "other.txt").write_text("other")
    ops.rename_file(str(tree / "file.txt"), str(tree / "other.txt"))
    assert (tree / "other.txt").read_text() == "text"
    ops.rename_folder(str(tree / "folder"), str(tree / "renamed"))
    assert (tree / "renamed" / "f.txt").exists()


def test_removals(tree):
    ops.remove_files([str(tree / "file.txt")])
    assert not (tree / "file.txt").exists()
    ops.remove_folder(str(tree / "folder"))
    assert not (tree / "folder").exists()
    assert ops.remove_folder_if_it_exists(str(tree / "folder")) is None
    (tree / "dangling").symlink_to(tree / "nowhere")
    ops.remove_folder_if_it_exists(str(tree / "dangling"))
    assert (tree / "dangling").is_symlink()


def test_remove_folder_does_not_follow_links_out_of_the_tree(tree):
    (tree / "doomed").mkdir()
    (tree / "doomed" / "link").symlink_to(tree / "folder")
    ops.remove_folder(str(tree / "doomed"))
    assert (tree / "folder" / "f.txt").read_text() == "content"
    (tree / "folder-link").symlink_to(tree / "folder")
    with pytest.raises(errors.FolderRemovalError):
        ops.remove_folder(str(tree / "folder-link"))
    assert (tree / "folder" / "f.txt").exists()


def test_save_to_txt_file(tmp_path):
    path = tmp_path / "t.txt"
    ops.save_to_txt_file(str(path), "a\nb")
    assert path.read_bytes() == b"a\nb"
    with pytest.raises(errors.TXTFileCreationError):
        ops.save_to_txt_file(str(path), 5)
    assert path.read_bytes() == b""
    path.write_text("old")
    ops.save_to_txt_file(str(path), "")
    assert path.read_bytes() == b""


def test_none_as_data_is_what_json_and_yaml_make_of_it(tmp_path):
    ops.save_json_to_new_file(str(tmp_path / "n.json"), None)
    assert (tmp_path / "n.json").read_bytes() == b"null"
    assert ops.get_json_data_from_file(str(tmp_path / "n.json")) is None
    ops.save_data_to_yaml_file(str(tmp_path / "n.yaml"), None)
    text = (tmp_path / "n.yaml").read_text()
    assert text.strip() and yaml.safe_load(text) is None
    assert ops.get_data_from_yaml_file(str(tmp_path / "n.yaml")) is None
    (tmp_path / "n.txt").write_text("old")
    with pytest.raises(errors.TXTFileCreationError, match=f"^couldn't save txt data to {tmp_path}/n.txt$"):
        ops.save_to_txt_file(str(tmp_path / "n.txt"), None)
    assert (tmp_path / "n.txt").read_bytes() == b""


# (call, error class, message): a path that is None, in every place a path is taken.
NONE_PATHS = [
    (lambda t: ops.create_folder_if_it_doesnt_exist(None), errors.FolderCreationError, "couldn't create None"),
    (lambda t: ops.create_folders_if_they_dont_exist([None]), errors.FolderCreationError, "couldn't create None"),
    (lambda t: ops.copy_folder(None, f"{t}/x"), errors.FolderCopyError, "couldn't copy folder from None to {t}/x"),
    (lambda t: ops.copy_folder(f"{t}/folder", None), errors.FolderCopyError,
     "couldn't copy folder from {t}/folder to None"),
    (lambda t: ops.copy_file(None, f"{t}/x"), errors.FileCopyError, "couldn't copy file from None to {t}/x"),
    (lambda t: ops.copy_file(f"{t}/file.txt", None), errors.FileCopyError,
     "couldn't copy file from {t}/file.txt to None"),
    (lambda t: ops.rename_file(None, f"{t}/x"), errors.FileRenameError, "couldn't rename None to {t}/x"),
    (lambda t: ops.rename_folder(f"{t}/folder", None), errors.FileRenameError, "couldn't rename {t}/folder to None"),
    (lambda t: ops.remove_file(None), errors.FileRemovalError, "couldn't remove None"),
    (lambda t: ops.remove_files([None]), errors.FileRemovalError, "couldn't remove None"),
    (lambda t: ops.remove_folder(None), errors.FolderRemovalError, "couldn't remove None"),
    (lambda t: ops.remove_folder_if_it_exists(None), errors.FolderRemovalError, "couldn't remove None"),
    (lambda t: ops.save_json_to_new_file(None, {}), errors.JSONFileCreationError, "couldn't save json data to None"),
    (lambda t: ops.get_json_data_from_file(None), errors.JSONFileParseError, "couldn't parse json data from None"),
    (lambda t: ops.get_data_from_yaml_file(None), errors.YAMLFileParseError, "couldn't parse yaml data from None"),
    (lambda t: ops.save_data_to_yaml_file(None, {}), errors.YAMLFileCreationError, "couldn't save yaml data to None"),
    (lambda t: ops.save_to_txt_file(None, ""), errors.TXTFileCreationError, "couldn't save txt data to None"),
]


@pytest.mark.parametrize("call, cls, message", NONE_PATHS)
def test_a_none_path_gives_the_operations_own_error(tree, call, cls, message):
    with pytest.raises(cls) as caught:
        call(str(tree))
    assert caught.value.args == (message.format(t=tree),)


@pytest.mark.parametrize("call", [
    lambda t: ops.zip_folder(None),
    lambda t: ops.unzip_file(None, t),
    lambda t: ops.unzip_file(f"{t}/a.zip", None),
    lambda t: ops.move_files_to_folder([None], t),
    lambda t: ops.copy_files_to_folder([f"{t}/file.txt"], None),
    lambda t: ops.open_shelve(None),
])
def test_a_none_path_to_an_unguarded_operation_is_the_platforms_type_error(tree, call):
    with pytest.raises(TypeError, match="^expected str, bytes or os.PathLike object, not NoneType$"):
        call(str(tree))


def test_zip_folder_names_entries_relative_and_keeps_empty_subfolders(tmp_path):
    folder = tmp_path / "data"
    (folder / "empty").mkdir(parents=True)
    (folder / "f.txt").write_text("content")
    result = ops.zip_folder(str(folder))
    assert result == f"{folder}.zip"
    with zipfile.ZipFile(result) as archive:
        assert sorted(archive.namelist()) == ["empty/", "f.txt"]
        assert archive.getinfo("f.txt").compress_type == zipfile.ZIP_DEFLATED
        assert archive.read("f.txt") == b"content"
    (folder / "f.txt").unlink()
    ops.zip_folder(str(folder))
    with zipfile.ZipFile(result) as archive:
        assert archive.namelist() == ["empty/"]


def test_unzip_file_recreates_the_content_and_overwrites(tmp_path):
    folder = tmp_path / "data"
    (folder / "sub" / "empty").mkdir(parents=True)
    (folder / "sub" / "f.txt").write_text("new")
    archive = ops.zip_folder(str(folder))
    target = tmp_path / "out" / "deeper"
    (target / "sub").mkdir(parents=True)
    (target / "sub" / "f.txt").write_text("old")
    ops.unzip_file(archive, str(target))
    assert (target / "sub" / "f.txt").read_text() == "new"
    assert (target / "sub" / "empty").is_dir()


def _zip_with_link(path, entries):
    with zipfile.ZipFile(path, "w") as archive:
        for name, data, is_link in entries:
            info = zipfile.ZipInfo(name)
            if is_link:
                info.create_system = 3
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
            archive.writestr(info, data)


def _everything_stays_inside(destination):
    root = os.path.realpath(destination)
    for folder, names, files in os.walk(destination):
        for name in names + files:
            real = os.path.realpath(os.path.join(folder, name))
            assert real == root or real.startswith(root + os.sep), name


def _tar(path, members):
    with tarfile.open(path, "w:gz") as archive:
        for name, kind, target, data in members:
            info = tarfile.TarInfo(name)
            info.type = kind
            info.linkname = target
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))


def test_a_hostile_zip_never_writes_outside_its_destination(tmp_path):
    source = tmp_path / "evil.zip"
    _zip_with_link(source, [
        ("/abs.txt", b"x", False),
        ("../escape.txt", b"x", False),
        ("sub/../../escape2.txt", b"x", False),
        ("out-link", str(tmp_path), True),
        ("up-link", "../..", True),
        ("out-link/through.txt", b"x", False),
        ("in-link", "sub", True),
        ("sub/ok.txt", b"fine", False),
    ])
    destination = tmp_path / "a" / "dest"
    ops.unzip_file(str(source), str(destination))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "evil.zip"]
    assert sorted(p.name for p in (tmp_path / "a").iterdir()) == ["dest"]
    _everything_stays_inside(destination)
    # The refused link left its name free; the entry below it became a plain folder inside.
    assert not (destination / "out-link").is_symlink()
    assert not (destination / "up-link").exists()
    assert (destination / "in-link").is_symlink()
    assert (destination / "sub" / "ok.txt").read_text() == "fine"
    assert not Path("/abs.txt").exists()


def test_a_hostile_tar_never_writes_outside_its_destination(tmp_path):
    (tmp_path / "secret").write_text("secret")
    source = tmp_path / "evil.tar.gz"
    _tar(source, [
        ("link", tarfile.SYMTYPE, str(tmp_path), b""),
        ("link/planted.txt", tarfile.REGTYPE, "", b"x"),
        ("hard", tarfile.LNKTYPE, str(tmp_path / "secret"), b""),
        ("hard2", tarfile.LNKTYPE, "../secret", b""),
        ("fine.txt", tarfile.REGTYPE, "", b"ok"),
        ("same", tarfile.LNKTYPE, "fine.txt", b""),
    ])
    destination = tmp_path / "dest"
    ops.unzip_file(str(source), str(destination))
    _everything_stays_inside(destination)
    assert not (destination / "link").is_symlink()
    assert not (tmp_path / "planted.txt").exists()
    assert not (destination / "hard").exists() and not (destination / "hard2").exists()
    assert (destination / "same").read_text() == "ok"
    assert (tmp_path / "secret").stat().st_nlink == 1


@pytest.mark.parametrize("call, error", [
    (lambda t: ops.zip_folder(f"{t}/missing"), FileNotFoundError),
    (lambda t: ops.unzip_file(f"{t}/missing.zip", f"{t}/out"), FileNotFoundError),
    (lambda t: ops.unzip_file(f"{t}/file.txt", f"{t}/out"), ValueError),
])
def test_archive_failures_are_the_platforms_own(tree, call, error):
    with pytest.raises(error) as caught:
        call(str(tree))
    assert not isinstance(caught.value, errors.FileOperationError)


def test_move_files_to_folder_stops_at_an_existing_name(tmp_path):
    target = tmp_path / "target"
    target.mkdir()
    (target / "b.txt").write_text("kept")
    files = []
    for name in ("a.txt", "b.txt", "c.txt"):
        (tmp_path / name).write_text(name)
        files.append(str(tmp_path / name))
    with pytest.raises(FileExistsError):
        ops.move_files_to_folder(files, str(target))
    assert (target / "a.txt").read_text() == "a.txt" and not (tmp_path / "a.txt").exists()
    assert (target / "b.txt").read_text() == "kept" and (tmp_path / "b.txt").exists()
    assert (tmp_path / "c.txt").exists() and not (target / "c.txt").exists()


def test_copy_files_to_folder_overwrites_and_keeps_modes(tmp_path):
    target = tmp_path / "target"
    target.mkdir()
    for folder, text in (("one", "first"), ("two", "second")):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "same.txt").write_text(text)
    (tmp_path / "two" / "same.txt").chmod(0o600)
    ops.copy_files_to_folder([str(tmp_path / "one" / "same.txt"), str(tmp_path / "two" / "same.txt")],
                             str(target))
    assert (target / "same.txt").read_text() == "second"
    assert stat.S_IMODE((target / "same.txt").stat().st_mode) == 0o600


@pytest.mark.parametrize("content, size, pieces", [
    (b"0123456789", 4, [b"0123", b"4567", b"89"]),
    (b"", 4, []),
    (b"0123456789", 0, []),
])
def test_read_file_in_chunks(tmp_path, content, size, pieces):
    path = tmp_path / "f"
    path.write_bytes(content)
    with open(path, "rb") as f:
        assert list(ops.read_file_in_chunks(f, size)) == pieces


def test_read_file_in_chunks_is_lazy_and_passes_read_failures_through():
    class Source:
        reads = 0

        def read(self, n):
            Source.reads += 1
            if Source.reads == 2:
                raise OSError("disk gone")
            return "ab"

    chunks = ops.read_file_in_chunks(chunk_size=2, file_object=Source())
    assert Source.reads == 0
    assert next(chunks) == "ab"
    with pytest.raises(OSError, match="disk gone"):
        next(chunks)
    assert list(chunks) == []



# Links whose targets look harmless one by one but leave the destination when followed through
# links made earlier or later by the same archive, or when a hard link puts one at another depth.
CHAINED_LINKS = [
    ("victim", "file", "inner"),
    ("t/keep", "file", "t"),
    ("e", "sym", "m/n/later/../../victim"),
    ("m/n/later", "sym", "../../t"),
    ("c", "sym", "m/n/later/../../victim"),
    ("sub/up", "sym", "../victim"),
    ("f", "file", "ok"),
    ("sub/deeper/up2", "sym", "../../f"),
    ("in", "sym", "sub/deeper/up2"),
]
HARD_LINKS = [("h", "hard", "sub/up"), ("h2", "hard", "c"), ("h3", "hard", "sub"), ("h4", "hard", "f")]


def _archive_of(path, members):
    if path.suffix == ".zip":
        _zip_with_link(path, [(name, target.encode(), kind == "sym") for name, kind, target in members
                              if kind != "hard"])
    else:
        kinds = {"sym": tarfile.SYMTYPE, "hard": tarfile.LNKTYPE, "file": tarfile.REGTYPE}
        with tarfile.open(path, "w:gz" if path.suffix == ".gz" else "w") as archive:
            for name, kind, target in members:
                info = tarfile.TarInfo(name)
                info.type = kinds[kind]
                data = target.encode() if kind == "file" else b""
                info.linkname = "" if kind == "file" else target
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))


@pytest.mark.parametrize("name", ["chain.zip", "chain.tar", "chain.tar.gz"])
def test_links_chained_out_of_the_destination_are_refused(tmp_path, name):
    (tmp_path / "victim").write_text("secret")
    source = tmp_path / name
    _archive_of(source, CHAINED_LINKS + HARD_LINKS)
    destination = tmp_path / "dest"
    ops.unzip_file(str(source), str(destination))
    _everything_stays_inside(destination)
    copy = tmp_path / "copy"
    ops.copy_folder(str(destination), str(copy))
    assert [p for p in copy.rglob("*") if p.is_file() and p.read_bytes() == b"secret"] == []
    assert not any(os.path.lexists(destination / n) for n in ("e", "c", "h", "h2", "h3"))
    # Links that stay inside however they are followed are kept.
    assert os.readlink(destination / "m" / "n" / "later") == "../../t"
    assert (copy / "m" / "n" / "later" / "keep").read_text() == "t"
    assert (copy / "sub" / "up").read_text() == "inner"
    assert (copy / "in").read_text() == "ok"
    if name != "chain.zip":
        assert (destination / "h4").stat().st_ino == (destination / "f").stat().st_ino


@pytest.mark.parametrize("name", ["loop.zip", "loop.tar"])
def test_a_link_to_its_own_folder_gives_no_way_out(tmp_path, name):
    source = tmp_path / name
    _archive_of(source, [("b", "sym", "."), ("a", "sym", "b/.."), ("c", "sym", "b/../victim")])
    destination = tmp_path / "dest"
    ops.unzip_file(str(source), str(destination))
    _everything_stays_inside(destination)
    assert os.listdir(destination) == ["b"]
