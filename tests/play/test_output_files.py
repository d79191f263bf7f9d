"""Output files of ./scripts/play and ./scripts/lab: a regular file is replaced
whole, anything else the user put in its place (a symlink, a FIFO, a device)
stays what it is and is written through."""
import contextlib
import errno
import os
import stat
import subprocess
import threading
import time

import pytest

import play
from velmora_lab import files
from velmora_lab.present.output import REPORT_NAME

from labkit import ENV, lab_command, run_lab


@pytest.fixture(autouse=True)
def replace_only_regular_files(monkeypatch):
    """Fail (before any harm) a rename onto anything but a regular file or a free
    name: as root, a replaced /dev/null would be the system's."""
    real = os.replace

    def guarded(src, dst, **kw):
        try:
            mode = os.lstat(dst).st_mode
        except FileNotFoundError:
            pass
        else:
            assert stat.S_ISREG(mode), f"{dst} is not a regular file and must not be replaced"
        return real(src, dst, **kw)
    monkeypatch.setattr(os, "replace", guarded)


@contextlib.contextmanager
def fifo_reader(path):
    """A FIFO at ``path`` and a thread reading every write into it, as `cat` in a loop."""
    os.mkfifo(path)
    got, stop = [], threading.Event()

    def read():
        while True:
            with open(path, "rb") as f:
                got.append(f.read())
            if stop.is_set():
                return
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        yield got
    finally:
        stop.set()
        # Wake the reader's last open without ever waiting for one: it may
        # already have seen `stop` and gone, and a blocking open would then
        # wait for a partner for ever.
        deadline = time.monotonic() + 60
        while reader.is_alive() and time.monotonic() < deadline:
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError as e:
                if e.errno != errno.ENXIO:  # no reader has it open right now
                    raise
            reader.join(timeout=0.01)
    assert not reader.is_alive()


def make_target(folder, kind, name):
    """``folder / name`` as ``kind``; returns (path, written) where written()
    asserts that it is still that kind and returns what its target holds."""
    path = folder / name
    if kind == "symlink chain":
        (folder / "elsewhere").mkdir(exist_ok=True)
        real = folder / "elsewhere" / f"real-{name}"
        real.write_text("before")
        (folder / f"link-{name}").symlink_to(real)
        path.symlink_to(folder / f"link-{name}")

        def written():
            assert path.is_symlink() and (folder / f"link-{name}").is_symlink()
            assert not [p for p in real.parent.iterdir() if p.name.startswith(".")]  # temporaries
            return real.read_bytes()
    elif kind == "dangling symlink":
        path.symlink_to(folder / f"made-{name}")

        def written():
            assert path.is_symlink()
            return (folder / f"made-{name}").read_bytes()
    else:
        path.symlink_to(os.devnull)

        def written():
            assert path.is_symlink() and stat.S_ISCHR(os.stat(os.devnull).st_mode)
            return None
    return path, written


KINDS = ["symlink chain", "dangling symlink", "null device"]


@pytest.mark.parametrize("kind", KINDS + ["fifo"])
def test_the_helper_keeps_what_is_not_a_regular_file(tmp_path, kind):
    data = b"the figures\n" * 10_000  # more than a pipe holds at once
    if kind == "fifo":
        with fifo_reader(tmp_path / "out.json") as got:
            assert files.write_atomic(tmp_path / "out.json", data) == tmp_path / "out.json"
        assert b"".join(got) == data and stat.S_ISFIFO(os.lstat(tmp_path / "out.json").st_mode)
        return
    path, written = make_target(tmp_path, kind, "out.json")
    assert files.write_atomic(path, data) == path
    assert written() in (data, None)


def test_the_null_device_itself_stays_a_device():
    files.write_atomic(os.devnull, b"nothing")
    assert stat.S_ISCHR(os.lstat(os.devnull).st_mode)


@pytest.mark.parametrize("kind, message", [
    ("loop", "Too many levels of symbolic links"),
    ("socket", "it is not a file, FIFO or character device"),
])
def test_what_cannot_be_written_is_refused_before_the_run(tmp_path, capsys, kind, message):
    path = tmp_path / "lab.json"
    if kind == "loop":
        path.symlink_to(path)
    else:
        import socket
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(str(path))
        sock.close()
    status, stdout, stderr = run_lab(capsys, "--json", str(path))
    assert status == 2 and stdout == ""
    assert stderr.splitlines()[-1] == f"lab: error: --json: cannot write {path}: {message}"
    with pytest.raises(OSError):
        files.write_atomic(path, b"{}")


@pytest.mark.parametrize("kind", KINDS + ["fifo"])
def test_the_lab_writes_through_what_is_not_a_regular_file(tmp_path, capsys, kind):
    report = tmp_path / "report"
    report.mkdir()
    argv = ["--sessions", "2000", "--sweep-sessions", "200", "--threads", "2"]
    if kind == "fifo":
        with fifo_reader(tmp_path / "lab.json") as got, \
                fifo_reader(report / REPORT_NAME) as page:
            status, _, stderr = run_lab(capsys, *argv, "--json", str(tmp_path / "lab.json"),
                                        "--report", str(report))
        assert status == 0, stderr
        assert b'"sessions": 2000' in b"".join(got) and b"<html" in b"".join(page)
        return
    json_path, json_written = make_target(tmp_path, kind, "lab.json")
    page_path, page_written = make_target(report, kind, REPORT_NAME)
    status, stdout, stderr = run_lab(capsys, *argv, "--json", str(json_path),
                                     "--report", str(report))
    assert status == 0, stderr
    assert f"json:   {json_path}" in stdout
    data, page = json_written(), page_written()
    if kind != "null device":
        assert b'"sessions": 2000' in data and b"<html" in page


def test_the_lab_json_on_its_own_stdout_file_keeps_the_summary(tmp_path):
    out = tmp_path / "out.txt"
    with open(out, "wb") as f:
        proc = subprocess.run(lab_command("--sessions", "1000", "--json", "/dev/stdout"),
                              stdout=f, stderr=subprocess.PIPE, text=True, env=ENV)
    assert proc.returncode == 0, proc.stderr
    text = out.read_text()
    assert text.startswith("Velmora lab: ") and '"sessions": 1000' in text
    assert text.endswith("  json:   /dev/stdout\n")


@pytest.mark.parametrize("kind", KINDS)
def test_play_keeps_its_output_files_links_and_devices(tmp_path, kind):
    out = tmp_path / "out"
    out.mkdir()
    targets = {name: make_target(out, kind, name) for name in ("graph.svg", "record.json")}
    with fifo_reader(out / "mail.eml") as mail:
        play.play(play.parse_args(["--out", str(out), "--seed", "11"]), say=lambda line: None)
    assert b"Subject: Velmora on Sim Casino" in b"".join(mail)
    assert stat.S_ISFIFO(os.lstat(out / "mail.eml").st_mode)
    graph, record = (written() for _, written in targets.values())
    if kind != "null device":
        assert b"<svg" in graph and b'"outcome": ' in record
    assert (out / "table.json").is_file() and not (out / "table.json").is_symlink()
