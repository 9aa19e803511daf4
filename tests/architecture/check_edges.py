#!/usr/bin/env python3
"""Holds the code to the map in docs/ARCHITECTURE.md.

check_edges.py SOURCE_DIR QT_INCLUDE_DIR [--graphviz DOT]

- Every quoted include names its library from the one include root
  ("net/Link.h") and only a library the including unit may use.
- A library's private header (PRIVATE) is included by that library alone,
  never from another folder, its tests included.
- Qt headers by module: core includes no Qt at all; the other window-free units
  Qt Core at most (tests of them also Qt Test); Qt Widgets and Qt Gui only in
  ui, app, bench, tests/ui and tests/soak.
- No include circle between the units of one library, a header and its
  source file (ui/Dialogs.h, ui/Dialogs.cpp) counting as one unit.
- With --graphviz, the link edges between our own targets in that file
  (cmake --graphviz) are held to the same table.
Exit status 0 when everything holds, 1 with one line per break otherwise.
"""
import os
import re
import sys

# unit -> the units it may include or link, besides itself.
ALLOWED = {
    "core": set(),
    "net": {"core"},
    "settings": {"core"},
    "ui": {"net", "settings", "core"},
    "app": {"ui"},
    # the rules engine is below the peer: it knows no socket, role or output.
    "tools/peer/rules": {"net", "core"},
    "tools/peer": {"tools/peer/rules", "net", "core"},
    "bench": {"ui", "net", "core"},
    # the tests' loopback sockets and child processes, below every test folder.
    "tests/support": {"core"},
    "tests/core": {"core", "tests/support"},
    "tests/net": {"net", "core", "tests/support"},
    "tests/settings": {"settings", "core", "tests/support"},
    # tests/net: the window stand-in the link fixtures share.
    "tests/ui": {"ui", "net", "settings", "core", "tests/net", "tests/support"},
    # the soak runs use the window's fixture of tests/ui (and its helpers).
    "tests/soak": {"ui", "net", "settings", "core", "tests/net", "tests/ui", "tests/support"},
    "tests/tools": {"tools/peer", "tools/peer/rules", "net", "core", "tests/support"},
    "tests/fuzz": {"net", "settings", "core", "tests/support"},
}

# private header -> the one unit that may include it.
PRIVATE = {
    "net/SocketLayerPrivate.h": "net",
}

# unit -> the Qt modules its headers may come from.
QT_ALLOWED = {
    "core": set(),
    "net": {"QtCore"},
    "settings": {"QtCore"},
    "tools/peer": {"QtCore"},
    "tools/peer/rules": {"QtCore"},
    "ui": {"QtCore", "QtGui", "QtWidgets"},
    "app": {"QtCore", "QtGui", "QtWidgets"},
    "bench": {"QtCore", "QtGui", "QtWidgets"},
    "tests/support": {"QtCore", "QtTest"},
    "tests/core": {"QtCore", "QtTest"},
    "tests/net": {"QtCore", "QtTest"},
    "tests/settings": {"QtCore", "QtTest"},
    "tests/tools": {"QtCore", "QtTest"},
    "tests/fuzz": {"QtCore"},
    "tests/ui": {"QtCore", "QtGui", "QtWidgets", "QtTest"},
    "tests/soak": {"QtCore", "QtGui", "QtWidgets", "QtTest"},
}
QT_MODULES = ("QtCore", "QtGui", "QtWidgets", "QtTest")

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
SKIP_DIRS = {".git"}


def unit_of(rel):
    """The unit a path (relative to the root) belongs to, or None."""
    parts = rel.split("/")
    for depth in (3, 2, 1):
        key = "/".join(parts[:depth])
        if len(parts) > depth and key in ALLOWED:
            return key
    return None


def qt_module_index(qt_include):
    index = {}
    for module in QT_MODULES:
        folder = os.path.join(qt_include, module)
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                index.setdefault(name, module)
    return index


def file_unit(rel):
    """A header and its source file are one unit: the path without its suffix."""
    return os.path.splitext(rel)[0]


def check_circles(includes, problems):
    """includes: file unit -> the file units of the same library it includes.
    One problem line per circle (a strongly connected set of units), listing
    its units and one include path around it."""
    index, low, stack, on_stack, circles = {}, {}, [], set(), []

    def visit(start):
        # Tarjan's algorithm without recursion: (unit, its remaining successors).
        work = [(start, iter(sorted(includes.get(start, ()))))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            unit, successors = work[-1]
            advanced = False
            for other in successors:
                if other not in index:
                    index[other] = low[other] = len(index)
                    stack.append(other)
                    on_stack.add(other)
                    work.append((other, iter(sorted(includes.get(other, ())))))
                    advanced = True
                    break
                if other in on_stack:
                    low[unit] = min(low[unit], index[other])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[unit])
            if low[unit] == index[unit]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == unit:
                        break
                if len(members) > 1:
                    circles.append(sorted(members))

    for unit in sorted(includes):
        if unit not in index:
            visit(unit)
    for members in sorted(circles):
        inside = set(members)
        # One way around, from the first unit back to it, within the circle.
        path, seen = [members[0]], {members[0]}
        while True:
            step = next(u for u in sorted(includes[path[-1]]) if u in inside)
            if step in seen:
                path.append(step)
                break
            path.append(step)
            seen.add(step)
        around = " -> ".join(path[path.index(path[-1]):])
        problems.append(f"include circle between {', '.join(members)}: {around}")


def check_includes(root, qt_include, problems):
    qt_index = qt_module_index(qt_include)
    if "QWidget" not in qt_index:
        problems.append(f"no Qt Widgets headers under {qt_include}: cannot check Qt includes")
    quoted = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    angled = re.compile(r"^\s*#\s*include\s+<([^>]+)>")
    unit_includes = {}  # file unit -> file units of the same library
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        for name in files:
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            unit = unit_of(rel)
            if unit is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    where = f"{rel}:{number}"
                    m = quoted.match(line)
                    if m:
                        target = m.group(1)
                        if target.endswith(".moc"):
                            continue
                        if not os.path.isfile(os.path.join(root, target)):
                            problems.append(f"{where}: include \"{target}\" does not name its "
                                            "library from the include root")
                            continue
                        other = unit_of(target)
                        owner = PRIVATE.get(os.path.normpath(target))
                        if owner is not None and owner != unit:
                            problems.append(f"{where}: \"{target}\" is private to {owner} "
                                            f"(included from {unit})")
                        elif other is None:
                            problems.append(f"{where}: \"{target}\" belongs to no library")
                        elif other != unit and other not in ALLOWED[unit]:
                            problems.append(f"{where}: {unit} may not use {other} "
                                            f"(includes \"{target}\")")
                        elif other == unit and file_unit(target) != file_unit(rel):
                            unit_includes.setdefault(file_unit(rel), set()).add(
                                file_unit(target))
                        continue
                    m = angled.match(line)
                    if m:
                        header = m.group(1)
                        module = header.split("/")[0] if "/" in header else qt_index.get(header)
                        if module in QT_MODULES and module not in QT_ALLOWED[unit]:
                            problems.append(f"{where}: {unit} may not include <{header}> "
                                            f"({module})")
    check_circles(unit_includes, problems)


def target_units(root):
    """Our CMake targets and the unit each belongs to."""
    units = {"core": "core", "net": "net", "settings": "settings", "ui": "ui",
             "wirelet": "app", "peercore": "tools/peer", "wirelet-peer": "tools/peer",
             "peer_rules": "tools/peer/rules",
             "wirelet-bench": "bench"}
    tests = os.path.join(root, "tests")
    for area in os.listdir(tests):
        folder = os.path.join(tests, area)
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            if name.startswith(("tst_", "fuzz_")) and name.endswith(".cpp"):
                units[name[:-4]] = "tests/" + area
    return units


def check_graphviz(root, dot_path, problems):
    units = target_units(root)
    labels = {}
    node = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"')
    edge = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')
    edges = []
    with open(dot_path, encoding="utf-8") as dot:
        for line in dot:
            m = node.match(line)
            if m:
                labels[m.group(1)] = m.group(2)
                continue
            m = edge.match(line)
            if m:
                edges.append((m.group(1), m.group(2)))
    seen = 0
    for a, b in edges:
        source, target = labels.get(a), labels.get(b)
        if source not in units or target not in units:
            continue
        seen += 1
        ua, ub = units[source], units[target]
        if ua != ub and ub not in ALLOWED[ua]:
            problems.append(f"link edge {source} -> {target}: {ua} may not use {ub}")
    if seen == 0:
        problems.append(f"no link edges between our targets in {dot_path}")


def main(argv):
    if len(argv) not in (3, 5) or (len(argv) == 5 and argv[3] != "--graphviz"):
        print(__doc__, file=sys.stderr)
        return 2
    root, qt_include = argv[1], argv[2]
    problems = []
    check_includes(root, qt_include, problems)
    if len(argv) == 5:
        check_graphviz(root, argv[4], problems)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} break(s) of docs/ARCHITECTURE.md")
        return 1
    print("every include and link edge is one the map allows")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
