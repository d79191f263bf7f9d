"""The installation run at import, each in a fresh interpreter: the module
file copied next to a copy of the sample front end, as a host would ship it."""
import html.parser
import json
import os
import shutil
import subprocess
import sys

import pytest

from installkit import SAMPLE, installed_module_file, make_site, run


def block(rows):
    """A payload: a line break, then each (leading, text, trailing) row and its line break."""
    return "\n" + "".join(" " * lead + text + " " * trail + "\n" for lead, text, trail in rows)


CODE1 = block([(44, '<option value="Velmora">Velmora</option>', 0)])
CODE2 = block([
    (36, '<div id="velmora_option_container" class="hidden">', 0),
    (40, '<select id="velmora_option" name="velmora_option">', 0),
    (44, '<option value="" disabled selected>Select an option:</option>', 0),
    (44, '<option value="option 1">High/Low + 2DS</option>', 0),
    (44, '<option value="option 2">High/Low + 4S</option>', 0),
    (40, '</select>', 0),
    (36, '</div>', 2),
    (36, '<div id="velmora_progression_container" class="hidden">', 0),
    (40, '<div class="input-row">', 0),
    (42, '<input type="text" id="velmora_progression" name="velmora_progression" placeholder="Enter progressions on 1st loss, 2nd loss.. (e.g. 2,4..)">', 0),
    (40, '</div>', 0),
    (36, '</div>', 4),
    (36, '<div id="velmora_zero_pct_container" class="hidden">', 0),
    (40, '<div class="input-row">', 0),
    (42, '<input type="text" id="velmora_zero_pct" name="velmora_zero_pct" placeholder="Enter percentage bet on 0 (e.g. 20)">', 0),
    (40, '</div>', 8),
])
CODE3 = block([(0, "toggleVelmoraOptions();", 0)])
CODE4 = block([
    (0, 'function toggleVelmoraOptions() {', 0),
    (4, "var strategyDropdown = document.getElementById('option_menu_strategy');", 0),
    (4, "var VelmoraOptionsContainer = document.getElementById('velmora_option_container');", 1),
    (4, "var VelmoraOptionsMenu = document.getElementById('velmora_option');", 1),
    (4, "var VelmoraProgOptions = document.getElementById('velmora_progression_container');", 1),
    (4, "var VelmoraProgMenu = document.getElementById('velmora_progression');", 1),
    (4, "var VelmoraZeroPercOptions = document.getElementById('velmora_zero_pct_container');", 1),
    (4, "var VelmoraZeroPerc = document.getElementById('velmora_zero_pct');", 1),
    (4, "", 0),
    (4, '// Event listener for strategy selection', 0),
    (4, "strategyDropdown.addEventListener('change', function () {", 0),
    (8, "if (this.value === 'Velmora') {", 0),
    (12, "VelmoraOptionsContainer.classList.remove('hidden');", 1),
    (12, "VelmoraOptionsMenu.setAttribute('required', 'required');", 0),
    (12, "VelmoraProgOptions.classList.remove('hidden');", 1),
    (12, "VelmoraProgMenu.setAttribute('required', 'required');", 0),
    (12, "VelmoraZeroPercOptions.classList.remove('hidden');", 1),
    (0, "", 0),
    (8, '} else {', 0),
    (12, "VelmoraOptionsContainer.classList.add('hidden');", 1),
    (12, "VelmoraOptionsMenu.removeAttribute('required');", 1),
    (12, 'VelmoraOptionsMenu.value = "";', 1),
    (12, "VelmoraProgOptions.classList.add('hidden');", 1),
    (12, "VelmoraProgMenu.removeAttribute('required');", 1),
    (12, 'VelmoraProgMenu.value = "";', 0),
    (12, "VelmoraZeroPercOptions.classList.add('hidden');", 0),
    (12, 'VelmoraZeroPerc.value = "";', 0),
])

# The sample's lines the installation anchors on, and what follows them.
ORRAVEL = " " * 44 + '<option value="Orravel">Orravel</option> '
TRELWIN = " " * 40 + ('<input type="number" id="trelwinPick_center_input" name="trelwinPick_center"'
                      ' placeholder="Your pick" min="1" max="36">')
CLOSE_DIV = " " * 36 + "</div>\n"
TESSARY_CALL = "toggleTessaryOptions();"
TRELWIN_RESET = " " * 12 + 'trelwinPickInput.value = "";'
CLOSERS = "        }\n    });\n}\n"

ANCHORS = [
    '<option value="Orravel">Orravel</option> ',
    " " * 40 + TRELWIN.strip(),
    "toggleTessaryOptions();",
    'trelwinPickInput.value = "";',
]


def not_found(anchor):
    return f"Target line '{anchor}' not found in file. Code not added.\n"


def installed(html, js):
    """The sample texts after a clean installation, built around each anchor."""
    html = html.replace(ORRAVEL + "\n", ORRAVEL + CODE1, 1)
    html = html.replace(TRELWIN + "\n" + CLOSE_DIV, TRELWIN + "\n" + CLOSE_DIV + CODE2 + CLOSE_DIV, 1)
    js = js.replace(TESSARY_CALL + "\n", TESSARY_CALL + CODE3, 1)
    js = js.replace(TRELWIN_RESET + "\n" + CLOSERS, TRELWIN_RESET + "\n" + CLOSERS + CODE4 + CLOSERS, 1)
    return html, js


def native(text):
    return text.replace("\n", os.linesep).encode()


def read(folder):
    return (folder / "index.html").read_bytes(), (folder / "scripts.js").read_bytes()


@pytest.fixture
def sample():
    return (SAMPLE / "index.html").read_text(), (SAMPLE / "scripts.js").read_text()


def test_sample_front_end_has_the_anchor_shapes(sample):
    html, js = sample
    assert html.count(ORRAVEL + "\n") == 1
    assert html.count(TRELWIN + "\n" + CLOSE_DIV) == 1
    assert js.count(TESSARY_CALL) == 1 and js.count(TRELWIN_RESET + "\n" + CLOSERS) == 1
    assert js.count('trelwinPickInput.value = "";') == 1
    assert installed(html, js) != (html, js)


def test_clean_install(tmp_path, sample):
    site = make_site(tmp_path / "app")
    out = run(site, "import json, Add_strategy_Velmora as m\n"
                    "print(json.dumps([m.code1, m.code2, m.code3, m.code4,"
                    " m.base_path, m.file_path_html, m.file_path_js]))\n")
    # Silent on success: the only output is what the script itself printed.
    assert json.loads(out) == [CODE1, CODE2, CODE3, CODE4, str(site),
                               str(site / "index.html"), str(site / "scripts.js")]
    html, js = installed(*sample)
    assert read(site) == (native(html), native(js))
    assert (site / "styles.css").read_bytes() == (SAMPLE / "styles.css").read_bytes()
    assert sorted(os.listdir(site)) == sorted(["index.html", "scripts.js", "styles.css",
                                               os.path.basename(installed_module_file())])


def test_payload_block_structure():
    # code2 leaves one container open and code4 three braces: the host's
    # repeated lines close them.
    assert (CODE2.count("<div"), CODE2.count("</div>")) == (5, 4)
    assert (CODE4.count("{"), CODE4.count("}")) == (4, 1)
    assert all(ord(c) < 128 for c in CODE1 + CODE2 + CODE3 + CODE4)


class NestingChecker(html.parser.HTMLParser):
    """Fails on an end tag that does not close the innermost open element."""
    VOID = {"meta", "link", "input", "br", "img", "hr"}

    def __init__(self):
        super().__init__()
        self.open = []

    def handle_starttag(self, tag, attrs):
        if tag not in self.VOID:
            self.open.append((tag, self.getpos()))

    def handle_endtag(self, tag):
        assert self.open and self.open[-1][0] == tag, (tag, self.getpos(), self.open[-3:])
        self.open.pop()


def test_installed_files_are_well_formed(tmp_path):
    site = make_site(tmp_path / "app")
    run(site)
    page, script = (site / "index.html").read_text(), (site / "scripts.js").read_text()
    checker = NestingChecker()
    checker.feed(page)
    checker.close()
    assert checker.open == []
    # Braces balance and never close more than is open (the sample has no
    # braces inside strings or comments).
    depth = 0
    for c in script:
        depth += {"{": 1, "}": -1}.get(c, 0)
        assert depth >= 0
    assert depth == 0


def test_relative_module_path_gives_an_absolute_base(tmp_path, sample):
    site = make_site(tmp_path / "app")
    out = run(site, "import Add_strategy_Velmora as m\nprint(m.base_path)\n", path_entry=".", cwd=site)
    assert out == f"{site}\n"
    assert read(site) == tuple(native(t) for t in installed(*sample))


def test_meipass_folder_is_used_when_set(tmp_path, sample):
    site = make_site(tmp_path / "app")
    bundle = make_site(tmp_path / "bundle")
    out = run(site, f"sys._MEIPASS = {str(bundle)!r}\nimport Add_strategy_Velmora as m\nprint(m.base_path)\n")
    assert out == f"{bundle}\n"
    assert read(bundle) == tuple(native(t) for t in installed(*sample))
    assert read(site) == ((SAMPLE / "index.html").read_bytes(), (SAMPLE / "scripts.js").read_bytes())


@pytest.mark.parametrize("missing,other", [("index.html", "scripts.js"), ("scripts.js", "index.html")])
def test_missing_file_reports_each_of_its_steps(tmp_path, sample, missing, other):
    site = make_site(tmp_path / "app")
    (site / missing).unlink()
    out = run(site)
    assert out == f"An error occurred: [Errno 2] No such file or directory: '{site / missing}'\n" * 2
    assert not (site / missing).exists()
    html, js = installed(*sample)
    assert (site / other).read_bytes() == native(html if other == "index.html" else js)


def break_anchor(step, html, js):
    if step == 1:
        return html.replace(ORRAVEL + "\n", ORRAVEL.rstrip() + "\n"), js
    if step == 2:
        return html.replace(TRELWIN, TRELWIN[1:]), js
    if step == 3:
        return html, js.replace(TESSARY_CALL + "\n", "toggleTessaryOptions() ;\n")
    return html, js.replace(TRELWIN_RESET, TRELWIN_RESET.replace('""', "''"))


@pytest.mark.parametrize("step", [1, 2, 3, 4])
def test_missing_anchor_skips_only_its_step(tmp_path, sample, step):
    html, js = break_anchor(step, *sample)
    site = make_site(tmp_path / "app", html, js)
    assert run(site) == not_found(ANCHORS[step - 1])
    # installed() finds no anchor for the broken step either, so it expects
    # exactly the other three insertions.
    want = installed(html, js)
    assert read(site) == tuple(native(t) for t in want)
    assert want[0] != html and want[1] != js


def test_anchor_with_too_few_following_lines_keeps_step_three(tmp_path, sample):
    html, js = sample
    cut = js.index(TRELWIN_RESET)
    js = TESSARY_CALL + "\n" + js[:cut] + TRELWIN_RESET + "\n        }\n    });\n"
    site = make_site(tmp_path / "app", html, js)
    assert run(site) == "An error occurred: list index out of range\n"
    want_html, _ = installed(html, js)
    assert read(site) == (native(want_html), native(js.replace(TESSARY_CALL + "\n", TESSARY_CALL + CODE3)))


def test_second_import_in_one_process_changes_nothing(tmp_path, sample):
    site = make_site(tmp_path / "app")
    out = run(site, "import Add_strategy_Velmora as first\n"
                    "import Add_strategy_Velmora as again\n"
                    "assert again is first\n"
                    "del sys.modules['Add_strategy_Velmora']\n"
                    "import Add_strategy_Velmora as fresh\n"
                    "assert fresh is not first and fresh.code4 == first.code4\n")
    assert out == ""
    assert read(site) == tuple(native(t) for t in installed(*sample))


def test_second_process_on_patched_files_changes_nothing(tmp_path):
    site = make_site(tmp_path / "app")
    run(site)
    before = read(site), os.stat(site / "index.html").st_ino, os.stat(site / "scripts.js").st_ino
    assert run(site) == ""
    assert (read(site), os.stat(site / "index.html").st_ino, os.stat(site / "scripts.js").st_ino) == before


def test_half_installed_front_end_gets_only_the_missing_steps(tmp_path, sample):
    site = make_site(tmp_path / "app")
    run(site)
    patched_html = (site / "index.html").read_bytes()
    shutil.copy2(SAMPLE / "scripts.js", site / "scripts.js")
    assert run(site) == ""
    assert read(site) == (patched_html, native(installed(*sample)[1]))


def test_crlf_front_end(tmp_path, sample):
    crlf = [t.replace("\n", "\r\n") for t in sample]
    site = make_site(tmp_path / "app", *crlf)
    assert run(site) == ""
    # Read with newline translation, written with this platform's separator.
    assert read(site) == tuple(native(t) for t in installed(*sample))
    # Files patched where the separator is CR LF count as installed too.
    patched = [t.replace("\n", "\r\n").encode() for t in installed(*sample)]
    (site / "index.html").write_bytes(patched[0])
    (site / "scripts.js").write_bytes(patched[1])
    assert run(site) == ""
    assert list(read(site)) == patched


# A rewrite killed after its temporary file is written, before the rename.
KILLED_AT_FSYNC = """
import os, signal, types
import Add_strategy_Velmora as m
def fsync(fd):
    os.fsync(fd)
    os.kill(os.getpid(), signal.SIGKILL)
m.os = types.SimpleNamespace(**{**{k: getattr(os, k) for k in dir(os)}, 'fsync': fsync})
m.%s(m.file_path_%s, %s)
"""


@pytest.mark.parametrize("call, target, args", [
    ("add_code_after_line", "html", "'X', '<'"),
    ("delete_blocks_from_js_file", "js", "['zzz']"),
])
def test_next_run_removes_what_a_killed_rewrite_left(tmp_path, sample, call, target, args):
    site = make_site(tmp_path / "app")
    run(site)
    patched = read(site)
    script = f"import sys\nsys.path.insert(0, {str(site)!r})\n" + KILLED_AT_FSYNC % (call, target, args)
    done = subprocess.run([sys.executable, "-I", "-c", script], cwd=site, capture_output=True,
                          timeout=120)
    assert done.returncode == -9
    name = "index.html" if target == "html" else "scripts.js"
    left = sorted(set(os.listdir(site)) - set(os.listdir(SAMPLE)) - {os.path.basename(installed_module_file())})
    assert len(left) == 1 and left[0].startswith(f".velmora-tmp.{name}."), left
    # A half-installed page makes the next run write that file again.
    (site / name).write_bytes(native(sample[0] if target == "html" else sample[1]))
    run(site)
    assert read(site) == patched
    assert sorted(os.listdir(site)) == sorted(["index.html", "scripts.js", "styles.css",
                                               os.path.basename(installed_module_file())])


# Windows' msvcrt.locking, played by flock, with fcntl unimportable: the
# installer takes the Windows branch of its lock.
MSVCRT_STAND_IN = """
import fcntl as _fcntl, sys, types
sys.modules['fcntl'] = None
def locking(fd, mode, nbytes):
    assert nbytes == 1 and mode in (0, 2), (mode, nbytes)
    if mode == 0:
        return _fcntl.flock(fd, _fcntl.LOCK_UN)
    try:
        _fcntl.flock(fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
    except BlockingIOError:
        raise PermissionError(13, 'Permission denied') from None
sys.modules['msvcrt'] = types.SimpleNamespace(locking=locking, LK_UNLCK=0, LK_NBLCK=2)
# Windows refuses to remove a file that another run has open; played here as
# refusing a lock file that another run holds.
import os as _os
_unlink = _os.unlink
def unlink(path, *args, **kwargs):
    if '.velmora-lock.' not in _os.fspath(path):
        return _unlink(path, *args, **kwargs)
    fd = _os.open(path, _os.O_RDONLY | _os.O_NOFOLLOW | _os.O_NONBLOCK)
    try:
        try:
            _fcntl.flock(fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
        except BlockingIOError:
            raise PermissionError(13, 'Permission denied') from None
        return _unlink(path, *args, **kwargs)
    finally:
        _os.close(fd)
_os.unlink = unlink
"""
LOCKS = {"flock": "", "msvcrt": MSVCRT_STAND_IN}

# Each replace waits a while, so that runs started together all make their
# checks before the first of them has replaced its file.
SLOW_REPLACE = """
import os, time
_replace = os.replace
def replace(src, dst):
    time.sleep(0.3)
    _replace(src, dst)
os.replace = replace
import Add_strategy_Velmora
"""


def site_files(site):
    return sorted(["index.html", "scripts.js", "styles.css", os.path.basename(installed_module_file())])


@pytest.mark.parametrize("lock", LOCKS)
def test_runs_at_once_make_each_insertion_once(tmp_path, sample, lock):
    script = f"import sys\nsys.path.insert(0, {{site!r}})\n{LOCKS[lock]}{SLOW_REPLACE}"
    for round_ in range(3):
        site = make_site(tmp_path / f"app{round_}")
        runs = [subprocess.Popen([sys.executable, "-I", "-c", script.format(site=str(site))], cwd=site,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(4)]
        outputs = [r.communicate(timeout=120) + (r.returncode,) for r in runs]
        assert outputs == [("", "", 0)] * 4
        assert read(site) == tuple(native(t) for t in installed(*sample))
        assert sorted(os.listdir(site)) == site_files(site)


# A clock that runs a second a call, so that a wait for the lock ends at once.
FAST_CLOCK = """
import sys, types
_now = [0.0]
def monotonic():
    _now[0] += 1.0
    return _now[0]
sys.modules['time'] = types.SimpleNamespace(monotonic=monotonic, sleep=lambda seconds: None)
"""


@pytest.mark.parametrize("lock", LOCKS)
def test_target_locked_by_another_run_skips_its_steps(tmp_path, sample, lock):
    import fcntl

    site = make_site(tmp_path / "app")
    lock_file = site / ".velmora-lock.index.html"
    with open(lock_file, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        out = run(site, LOCKS[lock] + FAST_CLOCK + "import Add_strategy_Velmora\n")
        # One line for each of the two steps on index.html; scripts.js is done.
        lines = out.splitlines()
        assert len(lines) == 2 and all(line.startswith("An error occurred: ") for line in lines), out
        assert all(str(site / "index.html") in line for line in lines), out
        assert read(site) == (native(sample[0]), native(installed(*sample)[1]))
        assert lock_file.exists()  # another run's lock is never removed


@pytest.mark.parametrize("plant", ["symlink", "fifo", "directory"])
def test_lock_name_that_is_not_our_file_is_left_alone(tmp_path, sample, plant):
    site = make_site(tmp_path / "app")
    lock_name = site / ".velmora-lock.index.html"
    victim = tmp_path / "victim"
    {"symlink": lambda: lock_name.symlink_to(victim), "fifo": lambda: os.mkfifo(lock_name),
     "directory": lock_name.mkdir}[plant]()
    out = run(site)
    lines = out.splitlines()
    assert len(lines) == 2 and all(line.startswith("An error occurred: ") for line in lines), out
    assert read(site) == (native(sample[0]), native(installed(*sample)[1]))
    assert os.path.lexists(lock_name) and not victim.exists()


def test_import_of_installed_front_end_removes_what_a_killed_rewrite_left(tmp_path):
    site = make_site(tmp_path / "app")
    run(site)
    patched = read(site)
    for name in ("index.html", "scripts.js"):
        (site / f".velmora-tmp.{name}.0123456789ab").write_text("half a page")
    assert run(site) == ""
    assert read(site) == patched
    assert sorted(os.listdir(site)) == site_files(site)


# Between the sweep's look at a stale temporary file (the planted token) and
# its open, the name is swapped for a FIFO (or a link to one) that nobody will
# ever write.
SWAP_FOR_FIFO = """
import os, stat
_lstat = os.lstat
def lstat(path, *args, **kwargs):
    st = _lstat(path, *args, **kwargs)
    if os.fspath(path).endswith('.0123456789ab') and stat.S_ISREG(st.st_mode):
        os.unlink(path)
        if %(link)r:
            os.symlink(%(fifo)r, path)
        else:
            os.mkfifo(path)
    return st
os.lstat = lstat
import Add_strategy_Velmora
"""


@pytest.mark.parametrize("link", [False, True], ids=["fifo", "link to a fifo"])
def test_sweep_does_not_wait_on_a_fifo_swapped_in(tmp_path, sample, link):
    site = make_site(tmp_path / "app")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    stale = [site / f".velmora-tmp.{name}.0123456789ab" for name in ("index.html", "scripts.js")]
    for path in stale:
        path.write_text("half a page")
    script = f"import sys\nsys.path.insert(0, {str(site)!r})\n" + SWAP_FOR_FIFO % {"link": link, "fifo": str(fifo)}
    done = subprocess.run([sys.executable, "-I", "-c", script], cwd=site, capture_output=True,
                          text=True, timeout=60)
    assert (done.stdout, done.stderr, done.returncode) == ("", "", 0)
    assert read(site) == tuple(native(t) for t in installed(*sample))
    # What was swapped in is not ours: it stays.
    assert all(os.path.lexists(path) and not path.is_file() for path in stale)


# A cleaner in another run locks and removes a rewrite's new temporary file
# before the rewrite has locked it.
SWEPT_AT_CREATION = """
import os, types
import Add_strategy_Velmora as m
swept = []
def open_(path, flags, *args):
    fd = os.open(path, flags, *args)
    if flags & os.O_EXCL and not swept:
        swept.append(path)
        os.unlink(path)
    return fd
m.os = types.SimpleNamespace(**{**{k: getattr(os, k) for k in dir(os)}, 'open': open_})
m.add_code_after_line(m.file_path_js, '\\nX();\\n', 'toggleVelmoraOptions();')
assert swept
"""


def test_rewrite_whose_temporary_was_swept_takes_another_name(tmp_path):
    site = make_site(tmp_path / "app")
    run(site)
    js = (site / "scripts.js").read_text()
    assert run(site, SWEPT_AT_CREATION) == ""
    assert (site / "scripts.js").read_text() == js.replace("toggleVelmoraOptions();\n", "toggleVelmoraOptions();\nX();\n", 1)
    assert sorted(os.listdir(site)) == site_files(site)
