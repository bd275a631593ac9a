import os
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

from orvex.__internal.utils.io import info


@pytest.fixture
def entries(tmp_path):
    (tmp_path / "file.txt").write_text("12345")
    (tmp_path / "folder").mkdir()
    (tmp_path / "file-link").symlink_to(tmp_path / "file.txt")
    (tmp_path / "folder-link").symlink_to(tmp_path / "folder")
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    return tmp_path


@pytest.mark.parametrize("name, is_file, is_folder", [
    ("file.txt", True, False),
    ("folder", False, True),
    ("file-link", True, False),
    ("folder-link", False, True),
    ("dangling", False, False),
    ("missing", False, False),
    ("bad\0name", False, False),
])
def test_file_and_folder_exist(entries, name, is_file, is_folder):
    path = f"{entries}/{name}"
    assert info.file_exists(path) is is_file
    assert info.folder_exists(path) is is_folder


def test_list_folder_gives_the_folders_own_order(entries):
    assert info.list_folder(str(entries)) == os.listdir(entries)
    with pytest.raises(FileNotFoundError):
        info.list_folder(str(entries / "missing"))


@pytest.mark.parametrize("entry, text, name", [
    ("0001.jpg", "0001.jpg", "0001"),
    (b"caf\xc3\xa9.png", "café.png", "café"),
    (Path("a.b/c.tar.gz"), "a.b/c.tar.gz", "a.b/c.tar"),
    (".hidden", ".hidden", ".hidden"),
    ("..x.y", "..x.y", "..x"),
    ("noext", "noext", "noext"),
])
def test_file_names(entry, text, name):
    assert info.decode_file_name(entry) == text
    assert info.get_file_name(text) == name


def test_get_file_size(entries):
    assert info.get_file_size(str(entries / "file.txt")) == 5
    assert info.get_file_size(str(entries / "file-link")) == 5
    with pytest.raises(FileNotFoundError):
        info.get_file_size(str(entries / "missing"))


def _png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\x80" * width * 3 for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def _jpeg(width, height, frame=0xC0):
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0"
    comment = b"\xff\xfe" + struct.pack(">H", 6) + b"hi\xff\xd8"  # marker-like bytes inside a segment
    sof = bytes([0xFF, frame]) + struct.pack(">HBHHB", 11, 8, height, width, 1) + b"\x01\x11\x00"
    return b"\xff\xd8" + app0 + b"\xff" + comment + sof + b"\xff\xd9"


def _bmp(width, height):
    row = (width * 3 + 3) & ~3
    pixels = b"\0" * row * height
    header = struct.pack("<IiiHHIIiiII", 40, width, -height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(header) + len(pixels), 0, 0, 54) + header + pixels


def _webp(kind, width, height):
    if kind == b"VP8L":
        payload = b"\x2f" + struct.pack("<I", (width - 1) | ((height - 1) << 14))
    elif kind == b"VP8X":
        payload = b"\x10\0\0\0" + (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    else:
        payload = b"\x50\x02\x00\x9d\x01\x2a" + struct.pack("<HH", width, height) + b"\0" * 8
    body = b"WEBP" + kind + struct.pack("<I", len(payload)) + payload
    return b"RIFF" + struct.pack("<I", len(body)) + body


def _pgm(width, height):
    return f"P5\n{width} {height}\n255\n".encode() + b"\x7f" * width * height


@pytest.mark.parametrize("name, content, size", [
    ("i.png", _png(3, 2), (3, 2)),
    ("i.jpg", _jpeg(640, 480), (640, 480)),
    ("p.jpg", _jpeg(1023, 77, frame=0xC2), (1023, 77)),
    ("i.bmp", _bmp(5, 4), (5, 4)),
    ("l.webp", _webp(b"VP8L", 300, 200), (300, 200)),
    ("x.webp", _webp(b"VP8X", 4000, 3000), (4000, 3000)),
    ("v.webp", _webp(b"VP8 ", 16, 9), (16, 9)),
    ("i.gif", b"GIF89a" + struct.pack("<HH", 12, 34) + b"\0" * 8, (12, 34)),
    ("junk.jpg", _jpeg(64, 48).replace(b"\xff\xff\xfe", b"junk\0\xff\xfe"), (64, 48)),  # bytes between segments
    ("i.pgm", _pgm(7, 3), (7, 3)),     # no header reader: decoded in full
    ("wrong-ending.txt", _png(8, 6), (8, 6)),
])
def test_get_image_size(tmp_path, name, content, size):
    path = tmp_path / name
    path.write_bytes(content)
    assert info.get_image_size(str(path)) == size


def _png_header(width, height):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + ihdr
            + struct.pack(">I", zlib.crc32(b"IHDR" + ihdr)))


BROKEN = [
    ("zero-width.png", _png_header(0, 5) + _png(1, 1)[33:]),
    ("signature-only.png", b"\x89PNG\r\n\x1a\n"),
    ("no-header.png", b"\x89PNG\r\n\x1a\n" + b"\0\0\0\0IEND\xaeB`\x82" + b"\0" * 16),
    ("cut.jpg", b"\xff\xd8\xff\xe0\x00\x10JFIF"),
    ("no-frame.jpg", b"\xff\xd8\xff\xda\x00\x02" + b"\0" * 20),
    ("zero.gif", b"GIF89a" + b"\0" * 10),
    ("bad.bmp", b"BM" + b"\0" * 40),
    ("bad.webp", b"RIFF\0\0\0\0WEBPVP8 " + b"\0" * 20),
    ("bad.tif", b"II*\0" + b"\xff" * 40),
    ("cut.pgm", b"P5\n7 3\n255\n"),
    ("bad.pgm", b"P5\n-7 x\n"),
    ("bad.hdr", b"#?RADIANCE\n" + b"\0" * 40),
    ("bad.jp2", b"\0\0\0\x0cjP  \r\n\x87\n" + b"\0" * 40),
    ("bad.exr", b"\x76\x2f\x31\x01" + b"\0" * 40),
    ("bad.pfm", b"PF\n" + b"\0" * 10),
    ("empty.png", b""),
]


@pytest.mark.parametrize("name, content", BROKEN, ids=[name for name, _ in BROKEN])
def test_a_broken_image_is_a_value_error_and_prints_nothing(tmp_path, capfd, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(ValueError):
        info.get_image_size(str(path))
    assert capfd.readouterr() == ("", "")


def test_get_image_size_of_what_is_no_image(tmp_path):
    (tmp_path / "t.jpg").write_text("not an image")
    with pytest.raises(ValueError):
        info.get_image_size(str(tmp_path / "t.jpg"))
    with pytest.raises(FileNotFoundError):
        info.get_image_size(str(tmp_path / "missing.png"))


def test_opencv_is_loaded_only_for_a_full_decode(tmp_path):
    # Importing the module (as the HTTP module and the console do) maps no OpenCV; the first
    # image without a header reader does.
    (tmp_path / "i.pgm").write_bytes(_pgm(7, 3))
    (tmp_path / "i.png").write_bytes(_png(5, 4))
    script = (
        "import sys\n"
        "import orvex.__internal.utils.io.info as info, orvex.__internal.utils.http\n"
        "maps = lambda: 'libopencv' in open('/proc/self/maps').read()\n"
        "states = [maps()]\n"
        "info.get_image_size(sys.argv[1]); states.append(maps())\n"
        "print(info.get_image_size(sys.argv[2]), maps(), *states)\n"
    )
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "i.png"), str(tmp_path / "i.pgm")],
                         capture_output=True, text=True, check=True).stdout
    assert out.split() == ["(7,", "3)", "True", "False", "False"]
