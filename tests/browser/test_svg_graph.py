"""The stand-in graph's redraws: at most a few a second of real time while the
run goes on, and always the final picture, the same as drawing every update."""
import types

import pytest

import svg_graph


class Clock:
    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(svg_graph, "time", types.SimpleNamespace(monotonic=clock.monotonic))
    return clock


@pytest.fixture
def writes(monkeypatch):
    """Every file the graph writes, as (path, text), in order."""
    done = []
    monkeypatch.setattr(svg_graph, "write_atomic",
                        lambda path, data: done.append((path, data.decode())))
    return done


def play(window, clock, spins, seconds_per_spin):
    xs, ys = [0], [100.0]
    window.update_graph("Velmora", xs, ys, 0)
    for spin in range(1, spins + 1):
        clock.now += seconds_per_spin
        xs.append(spin)
        ys.append(100.0 + (spin % 7) - 3)
        window.update_graph("Velmora", xs, ys, 2.5)
    return xs, ys


def new_window(tmp_path):
    factory = svg_graph.SvgGraphFactory(str(tmp_path / "graph.svg"), heading="h", currency="EUR",
                                        goal=110.0, floor=50.0)
    return factory("Live Stats", "Velmora", None, 100.0)


@pytest.mark.parametrize("spins, seconds_per_spin, most_draws", [
    (2000, 0.0, 1),          # a virtual clock: only the first update is drawn
    (2000, 0.001, 9),        # 2 s of real time: about four drawings a second
    (20, 1.0, 21),           # slow spins: every update drawn
])
def test_redraws_are_throttled_and_the_final_picture_is_unchanged(tmp_path, clock, writes,
                                                                  monkeypatch, spins,
                                                                  seconds_per_spin, most_draws):
    window = new_window(tmp_path)
    play(window, clock, spins, seconds_per_spin)
    assert 1 <= len(writes) <= most_draws
    window.run()
    final = writes[-1]

    # Drawing every update (as before throttling) ends with the same file.
    monkeypatch.setattr(svg_graph, "REDRAW_SECONDS", 0)
    writes.clear()
    every = new_window(tmp_path)
    play(every, clock, spins, seconds_per_spin)
    assert len(writes) == spins + 1
    every.run()
    assert writes[-1] == final
    assert 'id="status"' in final[1] and "final" in final[1]


def test_a_drawing_shows_the_newest_update_and_flush_draws_a_waiting_one(tmp_path, clock, writes):
    window = new_window(tmp_path)
    xs, ys = play(window, clock, 3, 0.0)
    assert len(writes) == 1 and f"{len(xs) - 1} spins" not in writes[-1][1]
    window.flush()
    assert len(writes) == 2 and f"{len(xs) - 1} spins" in writes[-1][1]
    window.flush()                       # nothing waits any more
    assert len(writes) == 2
    clock.now += svg_graph.REDRAW_SECONDS
    window.update_graph("Velmora", xs + [4], ys + [99.0], 2.5)
    assert len(writes) == 3 and "4 spins" in writes[-1][1]


def test_interrupt_always_draws(tmp_path, clock, writes):
    window = new_window(tmp_path)
    play(window, clock, 5, 0.0)
    window.interrupt([0, 1], [100.0, 97.5], "interrupted after spin 1")
    assert len(writes) == 2 and "stopped: interrupted after spin 1" in writes[-1][1]
