"""The lab package's house rules, read from its sources: no import cycle
(lazy imports inside functions count too), present/ never imports the
command line, no module takes another module's private name, no outcome is
read by its label and no engine row is unpacked by position."""
import ast
import pathlib

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "src" / "velmora_lab"


def _modules():
    """{dotted name: path} of every module of the package."""
    found = {}
    # A stub stands for a compiled module (the engine).
    for path in sorted(PACKAGE.rglob("*.py*")):
        if path.suffix == ".pyi" and path.with_suffix(".py").exists() or \
                path.suffix not in (".py", ".pyi"):
            continue
        parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


MODULES = _modules()


def _nodes(tree, lazy):
    """The tree's nodes; without ``lazy``, only those run at import (no function bodies)."""
    todo = [tree]
    while todo:
        node = todo.pop()
        yield node
        if lazy or not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            todo.extend(ast.iter_child_nodes(node))


def _imports(name, lazy=True):
    """(module imported, names taken from it, line) of every import in a module."""
    path = MODULES[name]
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    for node in _nodes(ast.parse(path.read_text(), str(path)), lazy):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name, (), node.lineno
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                up = package.split(".")[:len(package.split(".")) - node.level + 1]
                base = ".".join(up + ([base] if base else []))
            yield base, [a.name for a in node.names], node.lineno


def _edges(name, lazy):
    """The package's modules that ``name`` imports: a name taken from a
    package is its submodule where there is one."""
    for module, names, _ in _imports(name, lazy):
        taken = [f"{module}.{n}" for n in names if f"{module}.{n}" in MODULES]
        yield from taken
        if module in MODULES and (not names or len(taken) < len(names)):
            yield module


def _cycles(lazy):
    """The package's import cycles: each a set of modules that import each
    other, directly or around (the graph's strongly connected components)."""
    graph = {m: set(_edges(m, lazy)) - {m} for m in MODULES}
    index, low, stack, cycles = {}, {}, [], []

    def visit(m):
        index[m] = low[m] = len(index)
        stack.append(m)
        for n in graph[m]:
            if n not in index:
                visit(n)
                low[m] = min(low[m], low[n])
            elif n in stack:
                low[m] = min(low[m], index[n])
        if low[m] == index[m]:
            part = set()
            while not part or m not in part:
                part.add(stack.pop())
            if len(part) > 1:
                cycles.append(sorted(part))
    for m in graph:
        if m not in index:
            visit(m)
    return cycles


def _ours(module):
    return module.startswith(("velmora_lab.cli", "velmora_lab.present"))


def test_nothing_imports_in_a_cycle_at_import_time():
    assert _cycles(lazy=False) == []


def test_the_command_and_the_presentation_are_in_no_cycle_even_lazily():
    assert [c for c in _cycles(lazy=True) if any(map(_ours, c))] == []


def test_no_module_imports_in_a_cycle_even_lazily():
    assert _cycles(lazy=True) == []


def test_the_presentation_never_imports_the_command_line():
    wrong = [(m, line, imported) for m in MODULES if m.startswith("velmora_lab.present")
             for imported, _, line in _imports(m)
             if imported == "velmora_lab.cli" or imported.startswith("velmora_lab.cli.")]
    assert not wrong


def test_a_report_section_stands_on_the_shared_modules_alone():
    # A chart's module imports no other chart's, so that it is changed and tested alone.
    report = "velmora_lab.present.report"
    shared = {f"{report}.{m}" for m in ("draw", "page", "solved")}
    sections = [m for m in MODULES if m.startswith(f"{report}.") and m not in shared]
    wrong = [(m, n) for m in sections for n in _edges(m, lazy=True)
             if n.startswith(f"{report}.") and n not in shared]
    assert len(sections) >= 8 and not wrong


def test_no_module_takes_another_modules_private_name():
    wrong = [(m, line, f"{module}.{n}") for m in MODULES for module, names, line in _imports(m)
             for n in names if n.startswith("_") and f"{module}.{n}" not in MODULES]
    assert not wrong


def _trees():
    for name, path in MODULES.items():
        if path.suffix == ".py":
            yield name, ast.parse(path.read_text(), str(path))


def test_no_outcome_is_read_by_its_label():
    # Outcomes are read by their exported names (velmora_lab.table's WON ... TABLE_ERROR).
    from velmora_lab.table import OUTCOMES
    wrong = [(m, node.lineno, node.value) for m, tree in _trees() for node in ast.walk(tree)
             if isinstance(node, ast.Constant) and node.value in OUTCOMES]
    assert not wrong


def _engine_root(node, bound):
    """Whether an expression is an engine call's result or a part of it read
    by key or index (a name bound to one counts)."""
    while isinstance(node, (ast.Subscript, ast.Attribute)) and not (
            isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
            and node.value.id == "_engine"):
        node = node.value
    if isinstance(node, ast.Call):
        f = node.func
        return isinstance(f, ast.Attribute) and isinstance(f.value, ast.Name) and \
            f.value.id == "_engine"
    return isinstance(node, ast.Name) and node.id in bound


def _rows_unpacked(tree):
    """(line, what) of each engine row unpacked by position: a tuple target
    over an engine result's items (enumerate's too), or an item of one read
    by its index."""
    return sorted(set(_unpacking(tree)))


def _unpacking(tree):
    for scope in [tree] + [n for n in ast.walk(tree) if isinstance(n, ast.FunctionDef)]:
        assigned = [(t.id, n.value) for n in ast.walk(scope) if isinstance(n, ast.Assign)
                    for t in n.targets if isinstance(t, ast.Name)]
        bound, more = set(), True
        while more:     # names bound to an engine result, or to a part of one
            found = {name for name, value in assigned if _engine_root(value, bound)}
            bound, more = bound | found, not found <= bound
        for n in ast.walk(scope):
            pairs = []
            if isinstance(n, (ast.For, ast.comprehension)):
                pairs.append((n.target, n.iter, True))
            elif isinstance(n, ast.Assign):
                pairs += [(t, n.value, False) for t in n.targets]
            for target, source, over in pairs:
                if over and isinstance(source, ast.Call) and isinstance(source.func, ast.Name) \
                        and source.func.id == "enumerate" and isinstance(target, ast.Tuple):
                    source, target = source.args[0], target.elts[-1]
                if isinstance(target, ast.Tuple) and _engine_root(source, bound):
                    yield target.lineno, "unpacked"
            if isinstance(n, ast.Subscript) and isinstance(n.value, ast.Subscript) and all(
                    isinstance(s.slice, ast.Constant) and type(s.slice.value) is int
                    for s in (n, n.value)) and _engine_root(n.value.value, bound):
                yield n.lineno, "indexed"


def test_no_engine_row_is_unpacked_by_position():
    wrong = [(m, line, what) for m, tree in _trees() for line, what in _rows_unpacked(tree)]
    assert not wrong
    # The rule sees the forms it forbids.
    seen = ast.parse("def f():\n    raw = _engine.solve_field()\n"
                     "    for g, (first, count) in enumerate(raw['groups']): pass\n"
                     "    a, b = _engine.ladder()[0]\n    x = _engine.ladder()[0][3]\n")
    assert [what for _, what in _rows_unpacked(seen)] == ["unpacked", "unpacked", "indexed"]
