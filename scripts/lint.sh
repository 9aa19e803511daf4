#!/usr/bin/env bash
# The static checks scripts/test.sh runs, each a step of its own:
#   scripts/lint.sh tidy [BUILD_DIR]   clang-tidy (.clang-tidy) over every .cpp
#                                      of core/, net/, settings/, ui/, app/,
#                                      bench/, tools/ and tests/, with
#                                      BUILD_DIR/compile_commands.json of a
#                                      built tree (default build/)
#   scripts/lint.sh format             clang-format --dry-run -Werror over
#                                      every C++ file of the repository
# Files are found by their names, so a new file is checked without being
# listed here. WIRELET_JOBS sets the parallel clang-tidy runs (default: the
# cores, at most 8). Exit status: 0 clean, 1 a finding, 2 cannot run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Debian 12's LLVM 14 tools (scripts/install-deps.sh --test installs them).
tidy=clang-tidy-14
format=clang-format-14
# Every folder of C++ sources; clang-tidy checks each .cpp found there.
tidy_dirs="core net settings ui app bench tools tests"

cannot() {
    echo "lint.sh: $*" >&2
    exit 2
}

# Every C++ file of the repository: tracked and new ones, not what .gitignore
# leaves out (the build trees); without git, every one outside build trees.
cpp_files() {
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$root" ls-files -z --cached --others --exclude-standard -- \
            '*.cpp' '*.h' '*.hpp' '*.cc' '*.cxx'
    else
        find . -path './build*' -prune -o -path './.git' -prune -o -type f \
            \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' -o -name '*.cxx' \) \
            -print0
    fi
}

case ${1:-} in
tidy)
    command -v "$tidy" >/dev/null || cannot "$tidy is missing (scripts/install-deps.sh --test)"
    dir=${2:-build}
    case $dir in /*) ;; *) dir=$root/$dir ;; esac
    # A configured tree alone is not enough: the sources include what moc
    # generates when the tree is built.
    [ -f "$dir/compile_commands.json" ] || cannot "no $dir/compile_commands.json: build it first (scripts/build.sh)"
    cores=$(nproc)
    jobs=${WIRELET_JOBS:-$((cores < 8 ? cores : 8))}
    # Our headers come along through the HeaderFilterRegex of .clang-tidy.
    # One process a file, side by side.
    files=$(find $tidy_dirs -name '*.cpp' | sort)
    [ -n "$files" ] || cannot "no source files in $tidy_dirs"
    echo "clang-tidy: $(wc -w <<<"$files") files, $jobs at a time"
    # xargs exits non-zero when any run does; each run prints its findings,
    # and the count of warnings it left out of other code (dropped here).
    set +e
    tr '\n' '\0' <<<"$files" |
        xargs -0 -P "$jobs" -n 1 "$tidy" -p "$dir" --quiet 2>&1 |
        grep -vE '^[0-9]+ warnings? generated\.$'
    status=${PIPESTATUS[1]}
    set -e
    if [ "$status" -ne 0 ]; then
        echo "clang-tidy: findings above (fix them, or NOLINT(check) with the reason)" >&2
        exit 1
    fi
    echo "clang-tidy: no finding"
    ;;
format)
    command -v "$format" >/dev/null || cannot "$format is missing (scripts/install-deps.sh --test)"
    count=$(cpp_files | tr -cd '\0' | wc -c)
    cpp_files | xargs -0 "$format" --dry-run -Werror || {
        echo "clang-format: files above differ from .clang-format (run $format -i on them)" >&2
        exit 1
    }
    echo "clang-format: $count files as .clang-format wants them"
    ;;
*)
    echo "usage: $0 tidy [BUILD_DIR] | format" >&2
    exit 2
    ;;
esac
