"""What the analysis's fast paths rest on in this interpreter, and that they
are taken. The module recognises the standard generator by reading the
random module's own functions and _random.Random's methods; should a new
interpreter lay them out otherwise, the module quietly takes the slow road
through Python (still exact), and these tests say so loudly."""
import _random
import random
import sys
import types

import pytest

import Velmora


def test_random_functions_are_the_ones_the_module_recognises():
    cls = random.Random
    assert cls.__module__ == "random" and vars(random)["Random"] is cls
    for name in ("randint", "randrange"):
        f = vars(cls)[name]
        assert type(f) is types.FunctionType
        assert (f.__qualname__, f.__globals__ is vars(random)) == (f"Random.{name}", True)
    below = vars(cls)["_randbelow"]
    assert below is cls._randbelow_with_getrandbits
    assert below.__qualname__ == "Random._randbelow_with_getrandbits"
    assert random.randint.__self__ is random._inst and type(random._inst) is cls


def test_c_generator_is_the_base_with_its_own_methods():
    base = random.Random.__base__
    assert base is random._random.Random is _random.Random
    for name in ("getrandbits", "getstate", "setstate"):
        descr = vars(base)[name]
        assert type(descr) is types.MethodDescriptorType
        assert (descr.__objclass__, descr.__name__) == (base, name)
    assert random.Random.getrandbits is vars(base)["getrandbits"]
    version, state, gauss = random.getstate()
    assert len(state) == 625 and state[-1] <= 624


def random_calls(body):
    """The calls into random.py's Python code while body() runs."""
    seen = []
    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == random.__file__:
            seen.append(frame.f_code.co_qualname)
    sys.setprofile(profile)
    try:
        body()
    finally:
        sys.setprofile(None)
    return seen


def simulate_and_estimate():
    for _ in range(20):
        Velmora.Velmora_Simulator(1, 100, 10, 40)
    Velmora.Velmora_Percentage(1, 100, 10, 40)


def test_standard_generator_runs_no_python_code_of_random(capsys):
    assert random_calls(simulate_and_estimate) == []


def test_a_subclass_instance_goes_through_python(monkeypatch, capsys):
    # The control: the same calls on a generator the module may not mirror.
    class Derived(random.Random):
        pass
    monkeypatch.setattr(random, "randint", Derived(3).randint)
    assert "Random.randint" in random_calls(simulate_and_estimate)
