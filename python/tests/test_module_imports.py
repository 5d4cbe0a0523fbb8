"""The package's modules import one another one way: no module reaches itself
through the imports of others, wherever the import stands (at the top, inside
a function, or for type checkers only). A circle makes two modules one piece
to read and change, and a module of it may run half made."""
import ast
import pathlib

PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "vorn"

# Circles left for a change of their own (none now: keep it so).
KNOWN_CIRCLES = []


def imported_modules(path, modules):
    """The package's modules that the module at `path` imports."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module:
                found.add(node.module.split(".")[0])
            else:
                found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and (node.module or "").startswith("vorn."):
            found.add(node.module.split(".")[1])
        elif isinstance(node, ast.Import):
            found.update(alias.name.split(".")[1] for alias in node.names if alias.name.startswith("vorn."))
    return found & modules - {path.stem}


def import_graph():
    paths = {path.stem: path for path in PACKAGE.glob("*.py") if path.stem != "__init__"}
    modules = set(paths)
    return {name: imported_modules(path, modules) for name, path in paths.items()}


def circles(graph):
    """The sets of two or more modules that reach one another (strongly connected components)."""
    reach = {name: set() for name in graph}
    for start in graph:
        todo = list(graph[start])
        while todo:
            name = todo.pop()
            if name not in reach[start]:
                reach[start].add(name)
                todo.extend(graph[name])
    found = []
    for name in sorted(graph):
        circle = {name} | {other for other in reach[name] if name in reach[other]}
        if len(circle) > 1 and circle not in found:
            found.append(circle)
    return found


def test_the_package_has_its_modules():
    graph = import_graph()
    assert {"device", "acquisition", "channels", "results", "record", "library"} <= set(graph)
    assert "channels" in graph["acquisition"] and "acquisition" in graph["device"]


def test_no_module_reaches_itself_through_the_imports_of_others():
    unknown = [sorted(circle) for circle in circles(import_graph()) if circle not in KNOWN_CIRCLES]
    assert unknown == []
