#!/usr/bin/env python3
"""Holds the test scripts' environment to one name per binary.

check_environment.py SOURCE_DIR

- A binary CTest hands to the scripts (NAME=$<TARGET_FILE:target> in a quoted
  environment string of any CMakeLists.txt below tests/) goes by one NAME everywhere,
  so that a harness shared between folders finds it under the name it reads.
- Every WIRELET_ name a script below tests/ reads without a default
  (os.environ["NAME"]) is set by the ENVIRONMENT of its own folder's tests.
Exit status 0 when both hold, 1 with one line per break otherwise.
"""
import os
import re
import sys

GIVEN = re.compile(r"([A-Z][A-Z0-9_]*)=\$<TARGET_FILE:([A-Za-z0-9_.-]+)>")
SET = re.compile(r"(?:^|[\";])([A-Z][A-Z0-9_]*)=")
READ = re.compile(r"os\.environ\[\s*[\"'](WIRELET_[A-Z0-9_]+)[\"']\s*\]")


def environment_lines(cmake_file):
    """Every quoted string of a CMakeLists.txt: the ENVIRONMENT properties and
    the variables they are put together from."""
    with open(cmake_file, encoding="utf-8") as text:
        return re.findall(r"\"([^\"]*)\"", text.read())


def check(root):
    problems = []
    names_of = {}  # target -> {name: first place}
    set_in = {}  # folder -> names its tests' environment sets
    tests = os.path.join(root, "tests")
    for folder, dirs, files in os.walk(tests):
        dirs.sort()
        if "CMakeLists.txt" not in files:
            continue
        cmake_file = os.path.join(folder, "CMakeLists.txt")
        rel = os.path.relpath(cmake_file, root)
        for line in environment_lines(cmake_file):
            set_in.setdefault(folder, set()).update(SET.findall(line))
            for name, target in GIVEN.findall(line):
                names_of.setdefault(target, {}).setdefault(name, rel)
    for target, names in sorted(names_of.items()):
        if len(names) > 1:
            places = ", ".join(f"{name} ({place})" for name, place in sorted(names.items()))
            problems.append(f"{target} is handed to the tests under {len(names)} names: {places}")
    for folder, dirs, files in os.walk(tests):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as script:
                read = set(READ.findall(script.read()))
            for missing in sorted(read - set_in.get(folder, set())):
                problems.append(f"{os.path.relpath(path, root)} reads {missing}, which the "
                                "tests of its folder do not set")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("every binary goes by one name, every name read is set")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
