"""The host's modules as the lab needs them: the Velmora module imports
Rotavex and Live_Graph, which only a host provides."""
import importlib
import sys
import types


class _StandInHost(types.ModuleType):
    """Rotavex for the form parser and the base-unit search: each operation
    goes to the backend installed with use() (the search installs its chips)."""

    backend = None

    def use(self, new_backend):
        previous, self.backend = self.backend, new_backend
        return previous

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def operation(*args, **kwargs):
            if self.backend is None:
                raise RuntimeError(f"Rotavex.{name}: the lab has no host table")
            return getattr(self.backend, name)(*args, **kwargs)
        return operation


class _StandInGraphs(types.ModuleType):
    """Live_Graph: the lab never opens a live window."""

    def use(self, new_factory):
        return None

    def LiveGraph(self, *args):
        raise RuntimeError("Live_Graph.LiveGraph: the lab draws no live graph")


def host_stand_ins():
    """Put minimal Rotavex and Live_Graph modules in sys.modules where the
    host's own cannot be imported (the lab installed without a host), so that
    the Velmora module imports: in this process only, never installed, where
    they would shadow a real host's."""
    for name, stand_in in (("Rotavex", _StandInHost), ("Live_Graph", _StandInGraphs)):
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as e:
            if e.name != name:
                raise
            sys.modules[name] = stand_in(name, "The lab's stand-in for the host's module.")
