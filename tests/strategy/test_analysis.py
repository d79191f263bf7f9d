"""The simulator, the estimate and the base-unit search against their plain
Python form: same results and the same state of the shared generator after
every call, for every seed, plus the replacements each must honour."""
import contextlib
import decimal
import fractions
import io
import random
import types

import pytest

import Velmora

# ---------------------------------------------------------------------------
# The plain Python form (the oracle). Names are looked up as globals at call
# time, as in the module: `random`, `Rotavex`, `Velmora_Simulator`.

COVERED = [8, 11, 17, 20, 27, 30, 31, 34]
MULTIPLIERS = [1, 1, 1, 1, 2, 2, 3, 4, 5, 6, 8, 10, 13, 17, 22, 29, 37, 48, 62, 80,
               104, 134, 173, 224, 290, 375, 485]
Rotavex = None  # set by the tests that search


def Velmora_Simulator(base_unit, initial_balance, goal, max_loss):
    initial_balance = round(initial_balance, 2)
    balance = initial_balance
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    index = 0
    bet = round(8 * base_unit * MULTIPLIERS[index], 2)
    while balance - bet >= initial_balance - max_loss and balance < initial_balance + goal:
        balance -= bet
        balance = round(balance, 2)
        spin = random.randint(0, 36)
        if spin in COVERED:
            balance += 36 * base_unit * MULTIPLIERS[index]
            balance = round(balance, 2)
            index = 0
        else:
            index += 1
            if index == len(MULTIPLIERS):
                break
        bet = round(8 * base_unit * MULTIPLIERS[index], 2)
    if balance >= initial_balance + goal:
        return "yes"
    elif balance - bet < initial_balance - max_loss:
        return "no"
    return None


def estimate(base_unit, initial_balance, goal, max_loss):
    count = 0
    for _ in range(10000):
        if Velmora_Simulator(base_unit, initial_balance, goal, max_loss) == "yes":
            count += 1
    return count * 100 / 10000


def Velmora_Percentage(base_unit, initial_balance, goal, max_loss):
    print("Please wait while calculating the probability ...")
    return estimate(base_unit, initial_balance, goal, max_loss)


def Velmora_Optimal_Base_Unit(casino, table, currency, initial_balance, goal, max_loss):
    print("Please wait while calculating the optimal base unit ...")
    percentages = []
    base_units = Rotavex.get_base_units(casino, table, currency)
    for base_unit in base_units:
        if base_unit <= goal and base_unit <= initial_balance and base_unit <= max_loss:
            percentages.append(estimate(base_unit, initial_balance, goal, max_loss))
        else:
            percentages.append(0.0)
    best = max(percentages)
    return base_units[percentages.index(best)], best


# ---------------------------------------------------------------------------
# Helpers

def quiet(f, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return f(*args, **kwargs)


def both(seed, call_plain, call_module, state=None):
    """(plain result, module result) from the same generator state; asserts
    that both leave the generator identically."""
    def start():
        if state is not None:
            random.setstate(state)
        else:
            random.seed(seed)
    start()
    expected = call_plain()
    expected_state = random.getstate()
    start()
    got = call_module()
    assert random.getstate() == expected_state
    return expected, got


def same(a, b):
    """Equal, and of the same type (so 100.0 is not 100, and None is None)."""
    return a == b and type(a) is type(b)


class Host:
    """A tiny Rotavex double: fixed chip values, records each request."""

    def __init__(self, units):
        self.units = units
        self.calls = []

    def get_base_units(self, *args):
        self.calls.append(args)
        return self.units


@pytest.fixture
def host(monkeypatch):
    def install(units):
        h = Host(units)
        monkeypatch.setattr(Velmora, "Rotavex", h)
        monkeypatch.setitem(globals(), "Rotavex", h)
        return h
    return install


# ---------------------------------------------------------------------------
# Equality with the plain form

SINGLE_CASES = [
    (1, 1000, 100, 500),
    (0.5, 200, 50, 200),
    (0.1, 100, 20, 100),
    (0.25, 300.5, 30.25, 150.75),
    (0.07, 33.33, 12.5, 20.01),
    (0.00125, 10, 1, 5),          # payouts at a half cent: 36 * 0.00125 = 0.045
    (0.015, 12.345, 2.675, 3.005),  # amounts that round off a stored tie
    (1, 100.0, 10, 8.0),          # max_loss == first bet: one spin
    (1, 100, 10, 7.99),           # below the first bet: no spin, "no"
    (1, 100, 0, 50),              # goal 0: no spin, "yes"
    (1, 100, -5, 50),
    (0, 100, 10, 50),             # base unit 0: 27 misses, None
    (0, 100, 10, 0),
    (-1, 100, 10, 50),            # negative stakes: the loop still mirrors
    (1.37e9, 3.0000000000125e13, 5e10, 2e11),  # beyond the cents route
    (0.37, 2.5e13 + 0.125, 20, 100),
    (1e-3, 1e15, 0.5, 1e15),
    (3, 2 ** 36, 2 ** 10, 2 ** 12),  # the largest plain int
    (float("inf"), 100, 10, 50),
    (1, float("nan"), 10, 50),
    (True, 100, 10, 50),          # not plain int or float: general path
    (1, 2 ** 80, 10, 50),
    (fractions.Fraction(1, 8), fractions.Fraction(201, 2), 10, 40),
    (decimal.Decimal("0.35"), decimal.Decimal("100.005"), decimal.Decimal("10"), 40),
]


@pytest.mark.parametrize("args", SINGLE_CASES, ids=repr)
@pytest.mark.parametrize("seed", [0, 7, 2024])
def test_simulator_matches_plain_form(args, seed):
    expected, got = both(seed, lambda: [Velmora_Simulator(*args) for _ in range(60)],
                         lambda: [Velmora.Velmora_Simulator(*args) for _ in range(60)])
    assert all(same(a, b) for a, b in zip(expected, got)) and len(got) == 60


def test_simulator_keywords_and_late_arguments():
    args = dict(goal=10, max_loss=50, base_unit=1, initial_balance=100)
    expected, got = both(3, lambda: Velmora_Simulator(**args),
                         lambda: Velmora.Velmora_Simulator(**args))
    assert same(expected, got)


@pytest.mark.parametrize("index", [0, 1, 400, 623, 624])
def test_generator_read_position(index):
    """The mirror starts from any read position getstate() can report."""
    random.seed(11)
    version, words, gauss = random.getstate()
    state = (version, words[:-1] + (index,), 0.25)  # gauss_next must survive too
    args = (0.5, 200, 50, 200)
    expected, got = both(None, lambda: estimate(*args),
                         lambda: quiet(Velmora.Velmora_Percentage, *args), state=state)
    assert same(expected, got)
    expected, got = both(None, lambda: Velmora_Simulator(*args),
                         lambda: Velmora.Velmora_Simulator(*args), state=state)
    assert same(expected, got)


ESTIMATE_CASES = [
    ((0.5, 200, 50, 200), 5),
    ((0.07, 33.33, 12.5, 20.01), 6),
    ((0.00125, 10, 0.3, 0.5), 8),
    ((3, 100, 50, 1000), 1),
    ((1, 100, 10, 8), 2),
    ((1, 100.0, 10, 8.0), 2),
    ((1.37e9, 3.0000000000125e13, 5e10, 2e11), 4),
    ((0.37, 2.5e13 + 0.125, 20, 100), 4),
    ((1, 100, 0, 50), 9),          # every run "yes": 100.0 without a spin
    ((1, 100, 10, 7.99), 9),       # every run "no": 0.0 without a spin
    ((fractions.Fraction(1, 4), 30, 1, 2), 3),
    # not finite: no run bets, on the double routes too
    ((float("nan"), 100, 10, 50), 1),
    ((float("inf"), 100, 10, 50), 1),
    ((-float("inf"), 100, 10, 50), 1),
    ((1, float("nan"), 10, 50), 1),
    ((1, 100, float("nan"), 50), 1),
    ((1, 100, 10, float("inf")), 1),
]


@pytest.mark.parametrize("args,seed", ESTIMATE_CASES, ids=repr)
def test_estimate_matches_plain_form(args, seed):
    expected, got = both(seed, lambda: estimate(*args),
                         lambda: quiet(Velmora.Velmora_Percentage, *args))
    assert same(expected, got)


def test_edge_estimates():
    assert quiet(Velmora.Velmora_Percentage, 1, 100, 0, 50) == 100.0
    assert quiet(Velmora.Velmora_Percentage, 1, 100, 10, 7.99) == 0.0
    random.seed(1)
    # base unit 0: each run lasts until 27 misses in a row and returns None
    assert Velmora.Velmora_Simulator(0, 100, 10, 0) is None


def test_first_spin_hit_reaches_small_goal(monkeypatch):
    fake = CountingRandom(lambda a, b: 17)
    monkeypatch.setattr(random, "randint", fake.randint)
    assert Velmora.Velmora_Simulator(2, 100, 56, 50) == "yes" and fake.calls == 1
    assert Velmora.Velmora_Simulator(2, 100, 57, 50) == "yes" and fake.calls == 3


def test_search_matches_plain_form(host):
    host([5, 0.5, 1, 2, 0.25, 0.1, 10, 50])
    args = ("casino", "table", "EUR", 60, 20, 30)
    expected, got = both(5, lambda: quiet(Velmora_Optimal_Base_Unit, *args),
                         lambda: quiet(Velmora.Velmora_Optimal_Base_Unit, *args))
    assert expected == got and same(expected[1], got[1]) and type(got) is tuple


# ---------------------------------------------------------------------------
# The search's own rules

def test_search_asks_host_once_and_keeps_element(host):
    chip = decimal.Decimal("1")
    h = host((chip, 100.0))
    random.seed(2)
    unit, best = quiet(Velmora.Velmora_Optimal_Base_Unit, "c", "t", "cur", 50, 10, 20)
    assert h.calls == [("c", "t", "cur")]
    assert unit is chip and isinstance(best, float) and 0.0 < best <= 100.0


def test_search_nothing_admissible(host):
    host([100, 200, 300])
    state = random.getstate()
    assert quiet(Velmora.Velmora_Optimal_Base_Unit, "c", "t", "cur", 50, 10, 20) == (100, 0.0)
    assert random.getstate() == state


def test_search_tie_goes_to_first(host):
    host([5, -1.0, -2, -1])  # 5 is above the goal; the others all give 100.0
    unit, best = quiet(Velmora.Velmora_Optimal_Base_Unit, "c", "t", "cur", 100, 0, 50)
    assert (unit, best) == (-1.0, 100.0) and type(unit) is float
    host([300, 0.0, 0])  # base unit 0: every run ends after 27 misses, None
    random.seed(4)
    unit, best = quiet(Velmora.Velmora_Optimal_Base_Unit, "c", "t", "cur", 100, 0.5, 50)
    assert (unit, best) == (300, 0.0) and type(unit) is int


@pytest.mark.parametrize("chip,limits", [(1, (50, 1, 20)), (1, (1, 10, 20)), (-1, (50, 10, -1))],
                         ids=["goal", "initial_balance", "max_loss"])
def test_search_chip_equal_to_a_limit_passes(host, chip, limits):
    initial_balance, goal, max_loss = limits
    host([chip])
    expected, got = both(8, lambda: estimate(chip, initial_balance, goal, max_loss),
                         lambda: quiet(Velmora.Velmora_Optimal_Base_Unit, "c", "t", "cur", *limits))
    assert got == (chip, expected)
    random.seed(8)
    seeded = random.getstate()
    quiet(Velmora.Velmora_Optimal_Base_Unit, "c", "t", "cur", *limits)
    assert random.getstate() != seeded  # the estimate was made: spins were drawn


def test_search_tests_in_order(host):
    seen = []

    class Chip:
        def __le__(self, other):
            seen.append(other)
            return other != "goal"

    host([Chip()])
    quiet(Velmora.Velmora_Optimal_Base_Unit, "c", "t", "cur", "initial", "goal", "loss")
    assert seen == ["goal"]
    seen.clear()
    Chip.__le__ = lambda self, other: seen.append(other) or other != "loss"
    quiet(Velmora.Velmora_Optimal_Base_Unit, "c", "t", "cur", "initial", "goal", "loss")
    assert seen == ["goal", "initial", "loss"]


@pytest.mark.parametrize("units,error", [([], ValueError), ((), ValueError), (None, TypeError)])
def test_search_failures(host, capsys, units, error):
    host(units)
    state = random.getstate()
    with pytest.raises(error):
        Velmora.Velmora_Optimal_Base_Unit("c", "t", "cur", 50, 10, 20)
    assert capsys.readouterr().out == "Please wait while calculating the optimal base unit ...\n"
    assert random.getstate() == state


class FailingChips:
    """Chip values whose iteration fails after the first one."""

    def __iter__(self):
        yield 1
        raise LookupError("chips went away")


def test_search_stops_at_an_error_raised_while_iterating_the_chips(host):
    host(FailingChips())

    def search(f):
        with pytest.raises(LookupError, match="chips went away"):
            quiet(f, "c", "t", "cur", 100, 10, 50)

    # The first unit's estimate has drawn from the generator and put it back.
    both(3, lambda: search(Velmora_Optimal_Base_Unit),
         lambda: search(Velmora.Velmora_Optimal_Base_Unit))


def test_search_ignores_a_replaced_percentage(host, monkeypatch):
    monkeypatch.setattr(Velmora, "Velmora_Percentage", lambda *a: pytest.fail("called"))
    host([1])
    random.seed(1)
    assert quiet(Velmora.Velmora_Optimal_Base_Unit, "c", "t", "cur", 100, 10, 50)[0] == 1


def test_search_follows_a_replaced_rotavex(monkeypatch):
    """Through the stand-in host module too: whatever Velmora.Rotavex is now."""
    import Rotavex as stand_in
    previous = stand_in.use(Host([2]))
    try:
        monkeypatch.setattr(Velmora, "Rotavex", stand_in)
        random.seed(1)
        assert quiet(Velmora.Velmora_Optimal_Base_Unit, "c", "t", "cur", 100, 10, 50)[0] == 2
        monkeypatch.setattr(Velmora, "Rotavex", Host([3]))
        assert quiet(Velmora.Velmora_Optimal_Base_Unit, "c", "t", "cur", 100, 10, 50)[0] == 3
    finally:
        stand_in.use(previous)


# ---------------------------------------------------------------------------
# Output

def test_wait_lines(capsys, host):
    random.seed(1)
    Velmora.Velmora_Simulator(1, 100, 10, 50)
    assert capsys.readouterr().out == ""
    Velmora.Velmora_Percentage(1, 100, 0, 50)
    assert capsys.readouterr().out == "Please wait while calculating the probability ...\n"
    host([1, 2, 500])
    Velmora.Velmora_Optimal_Base_Unit("c", "t", "cur", 100, 0, 50)
    assert capsys.readouterr().out == "Please wait while calculating the optimal base unit ...\n"


# ---------------------------------------------------------------------------
# Replacements are honoured

class CountingRandom:
    """Stands in for the random module: counts randint calls, draws from the
    real generator (so results can be compared with the plain form)."""

    def __init__(self, draw=None):
        self.calls = 0
        self.draw = draw or random.randint

    def randint(self, a, b):
        assert (a, b) == (0, 36)
        self.calls += 1
        return self.draw(a, b)


def test_replaced_random_module(monkeypatch):
    fake = CountingRandom()
    monkeypatch.setattr(Velmora, "random", fake)
    args = (0.5, 200, 50, 200)
    expected, got = both(9, lambda: [Velmora_Simulator(*args) for _ in range(40)],
                         lambda: [Velmora.Velmora_Simulator(*args) for _ in range(40)])
    assert expected == got and fake.calls > 40
    calls = fake.calls
    expected, got = both(9, lambda: estimate(1, 100, 10, 24),
                         lambda: quiet(Velmora.Velmora_Percentage, 1, 100, 10, 24))
    assert same(expected, got) and fake.calls > calls + 10000


def patch_class_method(monkeypatch):
    original = random.Random.randrange
    counter = CountingRandom(lambda a, b: original(random._inst, a, b + 1))
    monkeypatch.setattr(random.Random, "randrange", lambda self, a, b: counter.randint(a, b - 1))
    return counter


def patch_instance_bits(monkeypatch):
    counter = CountingRandom()
    real = random.Random.getrandbits
    def bits(k):
        counter.calls += 1
        return real(random._inst, k)
    monkeypatch.setitem(random._inst.__dict__, "getrandbits", bits)
    return counter


def patch_randint(monkeypatch):
    counter = CountingRandom()
    monkeypatch.setattr(random, "randint", counter.randint)
    return counter


def patch_below(monkeypatch):
    counter = CountingRandom()
    real = random.Random._randbelow_with_getrandbits
    def below(self, n):
        counter.calls += 1
        return real(self, n)
    monkeypatch.setattr(random.Random, "_randbelow", below)
    return counter


@pytest.mark.parametrize("patch", [patch_randint, patch_class_method, patch_instance_bits,
                                   patch_below])
def test_replaced_parts_of_random(monkeypatch, patch):
    """Any change on the path randint takes is followed, spin by spin."""
    counter = patch(monkeypatch)
    calls = []
    def counted(f):
        def run():
            counter.calls = 0
            result = f()
            calls.append(counter.calls)
            return result
        return run
    args = (1, 100, 10, 40)
    expected, got = both(4, counted(lambda: [Velmora_Simulator(*args) for _ in range(30)]),
                         counted(lambda: [Velmora.Velmora_Simulator(*args) for _ in range(30)]))
    assert got == expected and calls[0] == calls[1] > 0
    expected, got = both(4, counted(lambda: estimate(*args)),
                         counted(lambda: quiet(Velmora.Velmora_Percentage, *args)))
    assert same(expected, got) and calls[2] == calls[3] > 10000


def test_scripted_spins_through_the_loop(monkeypatch):
    """Spins that are not ints still go through `spin in COVERED`."""
    spins = iter([8.0, "8", 3, 34, 0] * 50)
    monkeypatch.setattr(random, "randint", lambda a, b: next(spins))
    expected = [Velmora_Simulator(1, 100, 40, 100) for _ in range(3)]
    spins = iter([8.0, "8", 3, 34, 0] * 50)
    assert [Velmora.Velmora_Simulator(1, 100, 40, 100) for _ in range(3)] == expected


def test_replaced_simulator_is_called_per_run(monkeypatch):
    calls = []
    def fake(*args):
        calls.append(args)
        return "yes" if len(calls) % 4 == 0 else "no"
    monkeypatch.setattr(Velmora, "Velmora_Simulator", fake)
    args = (1, 100.5, 10, decimal.Decimal(50))
    assert quiet(Velmora.Velmora_Percentage, *args) == 25.0
    assert len(calls) == 10000 and all(c == args and c[3] is args[3] for c in calls)


def test_replacement_taking_effect_mid_estimate(monkeypatch):
    """The name is looked up per run: a replacement that puts the original
    back half-way hands the remaining runs to it."""
    original = Velmora.Velmora_Simulator
    calls = []
    def fake(*args):
        calls.append(args)
        if len(calls) == 5000:
            Velmora.Velmora_Simulator = original
        return "yes"
    monkeypatch.setattr(Velmora, "Velmora_Simulator", fake)
    args = (0.5, 200, 50, 200)
    random.seed(6)
    got = quiet(Velmora.Velmora_Percentage, *args)
    got_state = random.getstate()
    assert len(calls) == 5000 and Velmora.Velmora_Simulator is original
    random.seed(6)
    expected = (5000 + sum(Velmora_Simulator(*args) == "yes" for _ in range(5000))) * 100 / 10000
    assert got == expected and random.getstate() == got_state


def test_error_from_a_run_ends_the_estimate(monkeypatch, capsys):
    def randint(a, b):
        raise KeyError("spin")
    monkeypatch.setattr(Velmora, "random", types.SimpleNamespace(randint=randint))
    with pytest.raises(KeyError):
        Velmora.Velmora_Percentage(1, 100, 10, 50)
    assert capsys.readouterr().out == "Please wait while calculating the probability ...\n"
    monkeypatch.delattr(Velmora, "random")
    with pytest.raises(NameError):
        Velmora.Velmora_Simulator(1, 100, 10, 50)
    assert Velmora.Velmora_Simulator(1, 100, 0, 50) == "yes"  # no spin, no lookup
    assert quiet(Velmora.Velmora_Percentage, 1, 100, 0, 50) == 100.0


# ---------------------------------------------------------------------------
# Argument faults: raised before anything is drawn or printed

class NoRound:
    pass


class NoRoundEither:
    pass


@pytest.mark.parametrize("call", [
    lambda: Velmora.Velmora_Simulator(1, 100, 10),
    lambda: Velmora.Velmora_Simulator(1, 100, 10, 50, 5),
    lambda: Velmora.Velmora_Simulator(1, 100, 10, max_loss=5, stake=3),
    lambda: Velmora.Velmora_Simulator(1, 100, 10, 50, base_unit=1),
    lambda: Velmora.Velmora_Percentage(1, 100, 10),
    lambda: Velmora.Velmora_Percentage(**{"base_unit": 1, "initial_balance": 100, "goal": 1}),
    lambda: Velmora.Velmora_Optimal_Base_Unit("c", "t", "cur", 1, 2),
    lambda: Velmora.Velmora_Optimal_Base_Unit("c", "t", "cur", 1, 2, 3, casino="c"),
    lambda: Velmora.Velmora_Simulator(1, NoRound(), 10, 50),
    lambda: Velmora.Velmora_Simulator("x", 100, 10, 50),
])
def test_argument_faults(capsys, call):
    state = random.getstate()
    with pytest.raises(TypeError):
        call()
    assert capsys.readouterr().out == "" and random.getstate() == state


def test_initial_balance_is_rounded_first(capsys):
    with pytest.raises(TypeError, match="NoRound doesn't"):
        Velmora.Velmora_Simulator(NoRoundEither(), NoRound(), NoRoundEither(), NoRoundEither())
    with pytest.raises(TypeError, match="NoRound doesn't"):
        Velmora.Velmora_Percentage(1, NoRound(), 10, 50)
    assert capsys.readouterr().out == "Please wait while calculating the probability ...\n"
