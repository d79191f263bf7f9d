"""Stand-in for the host's live-statistics module.

``LiveGraph(...)`` builds its window through a replaceable factory (a recorder
in the tests, an SVG drawer in the main job). Install one with
``Live_Graph.use(factory)``; the factory takes LiveGraph's four arguments and
returns an object with ``update_graph``, ``keep_alive`` and ``run``.
"""

factory = None


def use(new_factory):
    """Make ``new_factory`` build the windows; returns the previous one."""
    global factory
    previous, factory = factory, new_factory
    return previous


def LiveGraph(title, name, icon, initial_balance):
    if factory is None:
        raise RuntimeError("Live_Graph.LiveGraph: no window factory installed")
    return factory(title, name, icon, initial_balance)
