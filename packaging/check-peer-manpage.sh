#!/usr/bin/env bash
# Fails when the long options that wirelet-peer's --help mentions and those its
# man page mentions differ, or the roles of --help's usage lines and those of
# the page's synopsis, listing each option or role found on one side only.
#   packaging/check-peer-manpage.sh PEER_BINARY MANPAGE
# MANPAGE may be the configured page or its .in template. Needs mandoc.
# Exit status: 0 the same options, 1 a difference, 2 the check could not run.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 PEER_BINARY MANPAGE" >&2
    exit 2
fi
peer=$1
page=$2

fail() {
    echo "check-peer-manpage: $*" >&2
    exit 2
}
command -v mandoc >/dev/null || fail "mandoc is missing (apt-get install mandoc)"
[ -x "$peer" ] || fail "not an executable: $peer"
[ -r "$page" ] || fail "cannot read: $page"

# Every --name in a text, one per line, sorted and unique. A bare "--" (the end
# of the options) has no name and is not counted.
long_options() {
    grep -oE -- '--[A-Za-z][A-Za-z0-9-]*[A-Za-z0-9]' | sort -u
}

help_text=$("$peer" --help) || fail "'$peer --help' failed"
# The page is compared as a reader sees it: rendered, on lines wide enough
# that no option is broken across a line, with the overstrike of bold removed.
page_text=$(mandoc -T ascii -O width=1000 "$page" | sed 's/.\x08//g') ||
    fail "mandoc cannot render $page"

help_options=$(long_options <<<"$help_text" || true)
page_options=$(long_options <<<"$page_text" || true)
[ -n "$help_options" ] || fail "'$peer --help' mentions no long option"

# Roles: the word after the program on each usage line ("udp-send|tcp-connect"),
# and on each synopsis line up to its first operand or option ("udp-send |
# tcp-connect"); the line of -h and --version names none.
name=$(basename "$peer")
help_roles=$(sed -nE "s/^(Usage:| {6}) $name ([a-z][a-z|-]*) .*/\\2/p" <<<"$help_text" |
    tr '|' '\n' | sort -u)
page_roles=$(awk '/^SYNOPSIS/ { on = 1; next } /^[A-Z]/ { on = 0 } on' <<<"$page_text" |
    sed -nE 's/^ +wirelet-peer +//p' | sed -E 's/ *\[.*//' | tr '|' '\n' |
    sed -E 's/^ +| +$//g' | grep -v '^-' | sort -u || true)
[ -n "$help_roles" ] || fail "'$peer --help' names no role on its usage lines"
if [ "$help_roles" != "$page_roles" ]; then
    echo "roles in '$(basename "$peer") --help':" $help_roles
    echo "roles in the synopsis of $page:" $page_roles
    exit 1
fi

only_help=$(comm -23 <(echo "$help_options") <(echo "$page_options"))
only_page=$(comm -13 <(echo "$help_options") <(echo "$page_options"))
if [ -n "$only_help" ] || [ -n "$only_page" ]; then
    [ -z "$only_help" ] || echo "in '$(basename "$peer") --help' but not in $page:" "$(paste -sd ' ' <<<"$only_help")"
    [ -z "$only_page" ] || echo "in $page but not in '$(basename "$peer") --help':" "$(paste -sd ' ' <<<"$only_page")"
    exit 1
fi
echo "check-peer-manpage: $(wc -l <<<"$help_options") long options and $(wc -l <<<"$help_roles") roles, the same in --help and $page"
