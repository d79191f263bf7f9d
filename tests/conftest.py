"""Test set-up: the stand-in host modules are importable before Velmora is,
and one headless Chromium serves every browser test.

Chromium is Debian's package (found on PATH or named by VELMORA_CHROMIUM);
Playwright's own browser download is not used. Where neither can be had the
browser tests skip, unless VELMORA_REQUIRE_BROWSER=1 (set by CI), where they fail.
"""
import os
import pathlib
import shutil
import signal
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
HOST = ROOT / "host"
# The kits the tests share (labkit, runkit, run_oracle) live here.
TESTS = ROOT / "tests"
if str(HOST) not in sys.path:
    sys.path.insert(0, str(HOST))
# The suite runs against the installed packages: the checkout's velmora_lab/
# (without its built engine) must not shadow the installed one.
sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != ROOT]

# The Ctrl-C tests press Ctrl-C in this process and in its children: a suite
# started with SIGINT ignored (`cmd &` from a script) would pass that on, and
# they would run to their timeouts.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

REQUIRED = os.environ.get("VELMORA_REQUIRE_BROWSER") == "1"


def unavailable(reason):
    if REQUIRED:
        pytest.fail(f"browser tests must run here (VELMORA_REQUIRE_BROWSER=1): {reason}", pytrace=False)
    pytest.skip(reason)


def find_chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def install_chromium():
    """Installs Debian's chromium when we may; returns why not, or None."""
    if not (hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("apt-get")):
        return "not root with apt-get, so chromium cannot be installed here"
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # Wait for a package manager run by someone else instead of failing.
    lock = ["-o", "DPkg::Lock::Timeout=600"]
    for command in (["apt-get", *lock, "update"], ["apt-get", *lock, "install", "-y", "chromium"]):
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=1800)
        if done.returncode != 0:
            return f"{' '.join(command)} failed: {done.stderr.strip()[-800:]}"
    return None


@pytest.fixture(scope="session")
def browser():
    try:
        from playwright.sync_api import sync_playwright
    except ImportError as error:
        unavailable(f"Playwright for Python is not installed ({error})")
    setting = os.environ.get("VELMORA_CHROMIUM")
    if setting:
        path = shutil.which(setting)
        if path is None:
            unavailable(f"VELMORA_CHROMIUM={setting!r} is not an executable")
    else:
        path = find_chromium()
        if path is None:
            problem = install_chromium()
            path = find_chromium()
            if path is None:
                unavailable(problem or "chromium was installed but is not on PATH")
    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=path, headless=True,
                                             args=["--disable-dev-shm-usage"])
        yield browser
        browser.close()
