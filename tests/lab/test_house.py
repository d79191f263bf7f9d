"""The lab package's house rules, read from its sources: no import cycle
(lazy imports inside functions count too), present/ never imports the
command line, and no module takes another module's private name."""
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


def test_no_module_takes_another_modules_private_name():
    wrong = [(m, line, f"{module}.{n}") for m in MODULES for module, names, line in _imports(m)
             for n in names if n.startswith("_") and f"{module}.{n}" not in MODULES]
    assert not wrong
