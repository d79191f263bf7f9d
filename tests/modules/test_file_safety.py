"""Writing files where someone else can write too: a temporary file swapped
for a link changes no mode and is never moved into place (the installer's
rewrite and the lab's write_atomic), what a killed write left is swept, and
every output path is checked before anything is played."""
import importlib.util
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import textwrap

import pytest

from velmora_lab import files
from velmora_lab.present.output import REPORT_NAME

from labkit import ENV, run_lab
from installkit import installed_module_file, write
from playkit import run_script

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None

posix_only = pytest.mark.skipif(fcntl is None or not hasattr(os, "symlink"),
                                reason="symlinks and flock are POSIX here")


def plant_link(folder, prefix, victim):
    """The attacker's move: our temporary file (the one name in ``folder``
    starting with ``prefix``) renamed away, a symlink to ``victim`` in its place.
    Returns the temporary name."""
    [name] = [n for n in os.listdir(folder) if n.startswith(prefix)]
    os.rename(folder / name, folder / "taken-away")
    (folder / name).symlink_to(victim)
    return folder / name


def a_victim(folder):
    victim = folder / "secret"
    victim.write_text("secret")
    os.chmod(victim, 0o600)
    return victim


def assert_untouched(target, before, victim, planted):
    assert stat.S_IMODE(os.stat(victim).st_mode) == 0o600  # no mode given away
    assert victim.read_text() == "secret"
    assert not target.is_symlink() and (target.read_bytes(), os.stat(target).st_ino) == before
    assert planted.is_symlink() and os.readlink(planted) == str(victim)  # the attacker's stays


# --- The lab's write_atomic (the lab's files and the stand-in host's) --------

def swap_when_setting_the_mode(monkeypatch, folder, prefix, victim, when):
    """The attacker's swap just before or just after the writer sets the mode,
    whichever way it sets it (by name, or on the descriptor). Returns the list
    that gets the planted name."""
    planted = []

    def hooked(real):
        def set_mode(where, mode, **kw):
            if when.startswith("before") and not planted:
                planted.append(plant_link(folder, prefix, victim))
            real(where, mode, **kw)
            if not planted:
                planted.append(plant_link(folder, prefix, victim))
        return set_mode
    monkeypatch.setattr(os, "chmod", hooked(os.chmod))
    if hasattr(os, "fchmod"):
        monkeypatch.setattr(os, "fchmod", hooked(os.fchmod))
    return planted


@posix_only
@pytest.mark.parametrize("when", ["before the mode is set", "after the mode is set"])
def test_a_temporary_swapped_for_a_link_is_neither_chmodded_nor_moved(tmp_path, monkeypatch,
                                                                         when):
    victim, target = a_victim(tmp_path), tmp_path / "s.csv"
    target.write_bytes(b"the previous run")
    before = target.read_bytes(), os.stat(target).st_ino
    planted = swap_when_setting_the_mode(monkeypatch, tmp_path, ".s.csv.", victim, when)
    with pytest.raises(OSError, match="swapped"):
        files.write_atomic(target, b"new figures")
    assert_untouched(target, before, victim, planted[0])


@posix_only
def test_the_lab_says_a_swapped_temporary_in_one_line_and_exits_1(tmp_path, capsys,
                                                                   monkeypatch):
    victim, target = a_victim(tmp_path), tmp_path / "s.csv"
    target.write_bytes(b"the previous run")
    before = target.read_bytes(), os.stat(target).st_ino
    planted = swap_when_setting_the_mode(monkeypatch, tmp_path, ".s.csv.", victim,
                                         "before the mode is set")
    status, stdout, stderr = run_lab(capsys, "--sessions", "1000", "--threads", "2",
                                     "--csv", str(target))
    assert status == 1 and "Summary" in stdout
    assert stderr == (f"lab: error: cannot write {target}: its temporary file was swapped for "
                      "another while it was written; the file was left as it was\n")
    assert_untouched(target, before, victim, planted[0])


# --- What a killed write left ------------------------------------------------

STALE = [".s.csv.0123abcd.tmp", ".s.csv.k2_9zq0w.tmp"]  # ours, and an earlier version's
KEPT = [
    ".t.csv.0123abcd.tmp",       # another target's
    ".s.cs.0123abcd.tmp",
    ".s.csv.0123abc.tmp",        # look-alikes: token too short, too long, not our
    ".s.csv.0123abcde.tmp",      # characters, more after it, no dot
    ".s.csv.0123ABCD.tmp",
    ".s.csv.0123abcd.tmp.old",
    ".s.csv.0123abcd.tm",
    "s.csv.0123abcd.tmp",
    ".s.csv0123abcd.tmp",
    "notes.txt",
]

# A writer killed (kill -9) between its write and its rename, as a run of
# --csv was: its temporary file stays, and the next write removes it.
KILLED_WRITER = textwrap.dedent("""
    import os, signal, sys
    from velmora_lab import files

    def killed(*args, **kw):
        os.kill(os.getpid(), signal.SIGKILL)
    os.chmod = os.fchmod = killed
    files.write_atomic(sys.argv[1], b"half a run" * 100000)
""")

WRITER = ("import sys; from velmora_lab import files; "
          "files.write_atomic(sys.argv[1], b'the figures')")

# A writer that stops between its write and its rename until told to go on.
LIVE_WRITER = textwrap.dedent("""
    import os, sys
    from velmora_lab import files
    real = os.fchmod

    def paused(fd, mode):
        print("written", flush=True)
        sys.stdin.readline()
        real(fd, mode)
    os.fchmod = paused
    files.write_atomic(sys.argv[1], b"the live run")
""")


@posix_only
def test_a_write_removes_only_the_temporaries_that_killed_writes_left(tmp_path):
    target = tmp_path / "s.csv"
    done = subprocess.run([sys.executable, "-P", "-c", KILLED_WRITER, str(target)], env=ENV,
                          capture_output=True, timeout=60)
    assert done.returncode == -signal.SIGKILL, done.stderr
    [killed] = [n for n in os.listdir(tmp_path) if n.startswith(".s.csv.")]
    assert len(killed) == len(".s.csv.") + 8 + len(".tmp") and killed.endswith(".tmp")
    for name in STALE + KEPT:
        (tmp_path / name).write_text("partial " + name)
    (tmp_path / "notes.txt").write_text("notes")
    # Named like ours but no plain file: a folder, a link, a FIFO (never opened).
    (tmp_path / ".s.csv.aaaaaaaa.tmp").mkdir()
    (tmp_path / ".s.csv.bbbbbbbb.tmp").symlink_to(tmp_path / "notes.txt")
    os.mkfifo(tmp_path / ".s.csv.cccccccc.tmp")
    # One of ours that a live write in another process still holds.
    live = tmp_path / ".s.csv.dddddddd.tmp"
    live.write_text("being written")
    with open(live) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        # In a child: a sweep that waited on the FIFO would hang.
        done = subprocess.run([sys.executable, "-P", "-c", WRITER, str(target)], env=ENV,
                              capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert target.read_bytes() == b"the figures"
    assert set(os.listdir(tmp_path)) == {"s.csv", *KEPT, live.name, ".s.csv.aaaaaaaa.tmp",
                                         ".s.csv.bbbbbbbb.tmp", ".s.csv.cccccccc.tmp"}
    for name in KEPT[:-1]:
        assert (tmp_path / name).read_text() == "partial " + name
    assert (tmp_path / "notes.txt").read_text() == "notes" and live.read_text() == "being written"


@posix_only
def test_a_live_write_in_another_process_keeps_its_temporary(tmp_path):
    target = tmp_path / "s.csv"
    writer = subprocess.Popen([sys.executable, "-P", "-c", LIVE_WRITER, str(target)], env=ENV,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "written\n", writer.stderr.read()
        files.write_atomic(target, b"this run")  # its sweep finds the other one held
        assert target.read_bytes() == b"this run"
        out, err = writer.communicate("go on\n", timeout=60)
    finally:
        writer.kill()
    assert writer.returncode == 0, err
    assert target.read_bytes() == b"the live run" and os.listdir(tmp_path) == ["s.csv"]


@posix_only
def test_a_name_as_long_as_the_folder_takes_is_written(tmp_path):
    longest = os.pathconf(tmp_path, "PC_NAME_MAX")
    target = tmp_path / ("n" * (longest - 5) + ".json")  # too long for ".<name>.<token>.tmp"
    (tmp_path / f".{'n' * (longest - 14)}.0123abcd.tmp").write_text("a killed write's")
    files.write_atomic(target, b"{}")
    assert target.read_bytes() == b"{}" and os.listdir(tmp_path) == [target.name]


# --- The installer's rewrite --------------------------------------------------

@pytest.fixture(scope="module")
def mod(tmp_path_factory):
    folder = tmp_path_factory.mktemp("module")
    copy = folder / os.path.basename(installed_module_file())
    shutil.copy2(installed_module_file(), copy)
    spec = importlib.util.spec_from_file_location("Add_strategy_Velmora", copy)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class SwappingOs:
    """The os module, with the attacker's swap just before (at fsync, when the
    file is written) or just after the rewrite sets the mode."""

    def __init__(self, folder, victim, when):
        self.folder, self.victim, self.when, self.planted = folder, victim, when, []

    def _swap(self):
        if not self.planted:
            self.planted.append(plant_link(self.folder, ".velmora-tmp.index.html.", self.victim))

    def fsync(self, fd):
        os.fsync(fd)
        if self.when == "before the mode is set":
            self._swap()

    def chmod(self, where, mode, **kw):
        os.chmod(where, mode, **kw)
        self._swap()

    def __getattr__(self, name):
        return getattr(os, name)


@posix_only
@pytest.mark.parametrize("when", ["before the mode is set", "after the mode is set"])
@pytest.mark.parametrize("func", ["add_code_after_line", "delete_blocks_from_html_file"])
def test_the_installer_changes_no_mode_through_a_swapped_temporary(mod, tmp_path, capsys,
                                                                   monkeypatch, when, func):
    victim, target = a_victim(tmp_path), tmp_path / "index.html"
    write(target, "A\n<div m>\n</div>\n")
    os.chmod(target, 0o644)
    before = target.read_bytes(), os.stat(target).st_ino
    swapping = SwappingOs(tmp_path, victim, when)
    monkeypatch.setattr(mod, "os", swapping)
    if func == "add_code_after_line":
        mod.add_code_after_line(str(target), "B", "A")
        said = capsys.readouterr().out
        assert said.count("\n") == 1 and said.startswith("An error occurred: "), said
    else:
        with pytest.raises(OSError) as raised:
            mod.delete_blocks_from_html_file(str(target), ["m"])
        said = str(raised.value)
    assert said.rstrip("\n").endswith(f"was swapped for another while it was written; "
                                      f"{os.path.realpath(target)!r} was left as it was"), said
    assert_untouched(target, before, victim, swapping.planted[0])


# --- Output paths, checked before anything is played -------------------------

LONG = "x" * 300


@pytest.mark.parametrize("case", [
    "dangling link into a missing folder", "link to a missing folder on the way",
    "report folder a dangling link", "name too long", "name too long in a new folder",
    "csv and json the same", "the same through a link", "the same through a hard link",
    "json the report's page", "json the report's folder", "csv the json's folder"])
def test_output_paths_that_cannot_work_exit_2_before_the_run(tmp_path, capsys, case):
    elsewhere = pathlib.Path(os.path.realpath(tmp_path)) / "missing" / "deeper"
    (tmp_path / "sub").mkdir()
    made = {
        "dangling link into a missing folder": lambda: (
            (tmp_path / "lab.json").symlink_to(elsewhere / "lab.json"),
            (["--json", tmp_path / "lab.json"],
             f"it links into {elsewhere}, which does not exist")),
        "link to a missing folder on the way": lambda: (
            (tmp_path / "out").symlink_to(elsewhere),
            (["--csv", tmp_path / "out" / "s.csv"],
             f"{tmp_path / 'out'} links to {elsewhere}, which does not exist")),
        "report folder a dangling link": lambda: (
            (tmp_path / "out").symlink_to(elsewhere),
            (["--report", tmp_path / "out"],
             f"{tmp_path / 'out'} links to {elsewhere}, which does not exist")),
        "name too long": lambda: (None, (["--json", tmp_path / LONG], "File name too long")),
        "name too long in a new folder": lambda: (
            None, (["--csv", tmp_path / "new" / LONG / "s.csv"], "File name too long")),
        "csv and json the same": lambda: (
            None, (["--csv", tmp_path / "x", "--json", f"{tmp_path}/sub/../x"],
                   "are the same file; give each its own")),
        "the same through a link": lambda: (
            (tmp_path / "x").write_text("keep me"), (tmp_path / "y").symlink_to("x"),
            (["--csv", tmp_path / "x", "--json", tmp_path / "y"],
             "are the same file; give each its own")),
        "the same through a hard link": lambda: (
            (tmp_path / "x").write_text("keep me"), os.link(tmp_path / "x", tmp_path / "y"),
            (["--json", tmp_path / "x", "--csv", tmp_path / "y"],
             "are the same file; give each its own")),
        "json the report's page": lambda: (
            None, (["--report", tmp_path, "--json", tmp_path / REPORT_NAME],
                   "are the same file; give each its own")),
        "json the report's folder": lambda: (
            None, (["--json", tmp_path / "out", "--report", tmp_path / "out"],
                   f"--report {tmp_path / 'out' / REPORT_NAME} needs {tmp_path / 'out'} "
                   "as a folder, and --json writes it")),
        "csv the json's folder": lambda: (
            None, (["--csv", tmp_path / "out", "--json", tmp_path / "sub" / ".." / "out" / "x"],
                   "as a folder, and --csv writes it")),
    }[case]()
    argv, message = made[-1]
    names = sorted(os.listdir(tmp_path))
    status, stdout, stderr = run_lab(capsys, "--sessions", "1000", *map(str, argv))
    assert status == 2 and stdout == "", stderr
    last = stderr.splitlines()[-1]
    assert last.startswith("lab: error: ") and message in last, stderr
    assert sorted(os.listdir(tmp_path)) == names
    if (tmp_path / "x").exists():
        assert (tmp_path / "x").read_text() == "keep me"


def test_outputs_written_through_the_same_stream_are_no_clash(tmp_path, capsys):
    status, _, stderr = run_lab(capsys, "--sessions", "1000", "--threads", "2",
                                "--json", os.devnull, "--csv", os.devnull)
    assert status == 0, stderr


@pytest.mark.parametrize("argv, message", [
    (["--out", "/proc/forbidden"], "--out /proc/forbidden: "),
    (["--out", "{file}"], "a file of that name exists, not a folder"),
    (["--out", "{file}/sub"], "cannot use it as the output folder: Not a directory"),
    (["--out", "{tmp}/" + LONG], "cannot use it as the output folder: File name too long"),
    (["--out", "{tmp}/out-graph-a-folder"], "graph.svg: it is a folder"),
    (["--out", "{tmp}/out-frontend-a-file"], "frontend is not a folder"),
    # Checked first: before the settings, the installation and the search.
    (["--out", "{file}", "--base-unit", "100"], "a file of that name exists, not a folder"),
])
def test_play_refuses_an_out_that_cannot_take_its_files_with_status_2(tmp_path, argv, message):
    file = tmp_path / "a-file"
    file.write_text("keep me")
    (tmp_path / "out-graph-a-folder" / "graph.svg").mkdir(parents=True)
    (tmp_path / "out-frontend-a-file").mkdir()
    (tmp_path / "out-frontend-a-file" / "frontend").write_text("keep me")
    names = sorted(p.name for p in tmp_path.rglob("*"))
    argv = [a.format(file=file, tmp=tmp_path) for a in argv]
    proc = run_script(*argv, timeout=120)
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr.count("\n") == 1 and message in proc.stderr, proc.stderr
    assert proc.stderr.startswith("play: error: --out ") and proc.stdout == ""
    assert sorted(p.name for p in tmp_path.rglob("*")) == names
    assert file.read_text() == "keep me"


