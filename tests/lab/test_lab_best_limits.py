"""best()'s bounds: Ctrl-C answered within a second in every phase of the
solved field, rows to race checked without playing a session, a field too
wide to solve refused before any solve with its size, and memory that stays
flat however long the candidates' ladders run. Every case that could hang
or take the machine's memory runs in a child process."""
import array
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import velmora_lab
from velmora_lab import one_session, ranking

from conftest import HOST

# The child: Ctrl-C's arrival seen at once (the wakeup fd, written by the C
# handler), "solving" said when the field goes to the engine, and how long
# the answer took printed after best() returns.
TIMED = """
import signal, socket, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
came, (wake, sent) = [], socket.socketpair()
sent.setblocking(False)
signal.set_wakeup_fd(sent.fileno())
threading.Thread(target=lambda: (wake.recv(1), came.append(time.monotonic())),
                 daemon=True).start()
import velmora_lab
from velmora_lab import ranking
solve = ranking._solve_field
def solving(*args):
    print("solving", file=sys.stderr, flush=True)
    return solve(*args)
ranking._solve_field = solving
found = velmora_lab.best(threads=2, budget=10**6, **{kwargs})
print(found.interrupted, time.monotonic() - came[0])
"""


def timed_child(kwargs, after, timeout=120):
    """(status, interrupted, seconds from Ctrl-C to best()'s return, stderr):
    SIGINT comes ``after`` seconds after the child says "solving"."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(TIMED.format(kwargs=kwargs))],
                             env=dict(os.environ, PYTHONPATH=str(HOST)), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        while child.stderr.readline() not in ("solving\n", ""):
            pass
        try:
            child.wait(after)
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.communicate()
    said = out.split()
    return child.returncode, said[:1] == ["True"], float(said[1]) if len(said) > 1 else None, err


# Slowly growing stakes: every key runs to the ladder's cap (the key phase is long).
SLOW = dict(balance=100, goal=0.5, max_loss=5, chips=[0.01],
            progressions=[[1.0001 + i * 1e-6] for i in range(10)])
# Near the candidate cap: 5.1 million candidates of steep progressions.
WIDE = dict(balance=100, goal=0.05, max_loss=5, chips=[0.01],
            progressions=[[k] for k in range(5, 105)])


@pytest.mark.parametrize("kwargs, after", [(SLOW, 1.0), (WIDE, 1.0), (WIDE, 4.0)],
                         ids=["ladder keys", "near the cap, early", "near the cap, solving"])
def test_ctrl_c_ends_the_solved_field_within_a_second(kwargs, after):
    status, interrupted, seconds, err = timed_child(kwargs, after)
    assert status == 0 and interrupted, err
    assert seconds < 1.0


def test_rows_to_race_are_checked_without_playing_a_session(monkeypatch):
    def played(*args, **kwargs):
        raise AssertionError("a probe session was played")
    monkeypatch.setattr(one_session, "session", played)
    monkeypatch.setattr(ranking, "BEST_MAX_STATES", 60)
    found = velmora_lab.best(goal=5, max_loss=20, budget=1_000_000, seed=3, threads=2)
    assert found.raced and any(not getattr(c, "exact", False) for c in found)


@pytest.mark.parametrize("kwargs, said", [
    (dict(balance=1000, goal=100, max_loss=1000),
     r"would solve 117,299 rows of about [\d.]+e\+10 states in all .* more than its 2e\+09"),
    # The wide table that took 530 s and 3.5 GB: too many rows (each some kB of the result).
    (dict(balance=1e6, max_loss=1e6, goal=10, chips=[0.01], limits=[1e9] * 7),
     r"would solve 644,644 rows with .* more than its 500,000: give fewer progressions"),
], ids=["states", "rows"])
def test_a_field_too_wide_to_solve_is_refused_before_any_solve_with_its_size(kwargs, said):
    with pytest.raises(ValueError, match=r"best\(\) " + said):
        velmora_lab.best(threads=4, **kwargs)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer's shadow memory takes the address space a limit counts")
def test_the_ladder_keys_take_no_memory_however_slowly_the_stakes_grow():
    # Three progressions whose keys run to the ladder's cap took 2 GB; under
    # 1.5 GB of address space, the field is grouped and weighed (and refused
    # for its size) all the same.
    code = """
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 * 2**29, 3 * 2**29))
        import velmora_lab
        try:
            velmora_lab.best(balance=1000, max_loss=1000, chips=[0.01], threads=4,
                             progressions=[[1.0001 + i * 1e-6] for i in range(3)])
        except ValueError as e:
            print(e)
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, PYTHONPATH=str(HOST)))
    assert done.returncode == 0, done.stderr
    assert "best() would solve" in done.stdout


def test_groups_made_by_a_colliding_hash_are_split_by_their_keys():
    # With a 1-bit hash nearly every key collides: the check against each
    # group's first candidate must give the groups of the full keys.
    from velmora_lab import _engine
    table = ranking._best_table(100, 10, 50, velmora_lab.DEFAULT_CHIPS,
                                velmora_lab.DEFAULT_LIMITS)
    args = dict(settings=table.engine_args(), options=[1, 2],
                factors=[[1.0], [1.0, 1.0], [2.0], [1.5], [2.0, 3.0]], zeros=[0, 0.02, 0.1],
                units=[0.5, 1.0, 2.0, 5.0], risk_cents=2500, max_states=10**6, threads=2)
    exact, narrow = (_engine.solve_field(**args, key_bits=bits) for bits in (128, 1))
    assert narrow == exact and exact["size"] > 10


@pytest.mark.parametrize("group, keep, error, message", [
    ([0, 1], b"\x01", ValueError, "each group must be -1 or one of keep's"),
    ([-2], b"\x01", ValueError, "each group must be -1 or one of keep's"),
    (b"\x00\x00\x00", b"\x01", ValueError, "whole int32 values"),
    ("0", b"\x01", TypeError, "group must be bytes"),
])
def test_the_field_members_of_bad_groups_are_refused(group, keep, error, message):
    from velmora_lab import _engine
    if isinstance(group, list):
        group = array.array("i", group).tobytes()
    with pytest.raises(error, match=message):
        _engine.field_members(group=group, keep=keep)


def test_the_field_members_are_the_kept_groups_candidates_by_group():
    from velmora_lab import _engine
    # Candidates 0..3 in groups 1, never, 0, 1: all kept, group 0 first.
    found = _engine.field_members(group=array.array("i", [1, -1, 0, 1]).tobytes(),
                                  keep=b"\x01\x01")
    assert [list(memoryview(found[k]).cast("q")) for k in ("kept", "members", "starts")] == [
        [0, 2, 3], [1, 0, 2], [0, 1, 3]]
