"""Stand-in for the host application's main module.

The real host is a desktop program; here every operation of its interface
delegates to a replaceable backend object (a scripted recorder in the tests,
a simulated table in the main job). Install one with ``Rotavex.use(backend)``.
"""

OPERATIONS = (
    "is_light", "mute", "speak_message", "get_base_units", "bet_time_closed",
    "can_I_bet", "result_check", "max_bets", "find_best_combination",
    "click_at_base_unit", "click_on_first_half", "click_on_second_half",
    "click_on_six", "click_on_triple", "click_on_number", "format_time",
    "save_balance", "save_data", "send_email",
)

backend = None


def use(new_backend):
    """Route every operation to ``new_backend``; returns the previous one."""
    global backend
    previous, backend = backend, new_backend
    return previous


def _delegate(name):
    def operation(*args, **kwargs):
        if backend is None:
            raise RuntimeError(f"Rotavex.{name}: no host backend installed")
        return getattr(backend, name)(*args, **kwargs)
    operation.__name__ = operation.__qualname__ = name
    return operation


for _name in OPERATIONS:
    globals()[_name] = _delegate(_name)
del _name
