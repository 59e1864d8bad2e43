#!/usr/bin/env bash
# The manual page and the bash completion, as `cmake --install` puts them
# in place, are in step with the program's own --help: the same
# subcommands, and for each the same options; and the exit statuses that
# --help lists are the manual page's, with the same meanings, and the
# README's (each code with its class).
#   tests/check_docs_agree.sh PROGRAM BUILD_DIR README
set -uo pipefail
program=$1
build=$2
readme=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$stage cmake --install "$build" --prefix /usr > "$stage.log" 2>&1 || fail "cmake --install: $(tail -3 "$stage.log")"
rm -f "$stage.log"
man=$stage/usr/share/man/man1/morvek.1
completion=$(find "$stage" -path '*bash-completion/completions/morvek' -print -quit)
[ -f "$man" ] || fail "no manual page installed at /usr/share/man/man1/morvek.1"
[ -n "$completion" ] || fail "no bash completion installed"

longOptions() { grep -oE -- '--[a-z][a-z-]*' | grep -vxE -- '--(help|version)' | sort -u | tr '\n' ' '; }
helpSubcommands() { "$program" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }' | sort | tr '\n' ' '; }
manSubcommands() { grep -oE '^\.B morvek [a-z]+' "$man" | awk '{ print $3 }' | sort -u | tr '\n' ' '; }
completionSubcommands() { sed -n 's/^ *local commands="\(.*\)"/\1/p' "$completion" | tr ' ' '\n' | sort | tr '\n' ' '; }
# The options of a subcommand: in its --help, in its synopsis lines (from
# ".B morvek SUB" to the next ".br"), in its branch of the completion.
helpOptions() { "$program" "$1" --help | grep -E '^ +(-[a-z],)?--' | longOptions; }
manOptions() { awk -v s="$1" '$0 == ".B morvek " s { on = 1; next } on && /^\.br/ { on = 0 } on' "$man" |
               sed 's/\\-/-/g' | longOptions; }
completionOptions() { awk -v s="$1" '$0 ~ "^        " s "\\)" { on = 1; next } on && /;;/ { on = 0 } on' "$completion" |
                      longOptions; }

subcommands=$(helpSubcommands)
[ -n "$subcommands" ] || fail "$program --help lists no subcommands"
[ "$(manSubcommands)" = "$subcommands" ] || fail "the manual page's subcommands ($(manSubcommands)) are not --help's ($subcommands)"
[ "$(completionSubcommands)" = "$subcommands" ] ||
    fail "the completion's subcommands ($(completionSubcommands)) are not --help's ($subcommands)"
for sub in $subcommands; do
    want=$(helpOptions "$sub")
    [ "$(manOptions "$sub")" = "$want" ] || fail "$sub: the manual page has '$(manOptions "$sub")', --help '$want'"
    [ "$(completionOptions "$sub")" = "$want" ] ||
        fail "$sub: the completion has '$(completionOptions "$sub")', --help '$want'"
    echo "$sub: ${want:-no options} in all three"
done

# The exit statuses, one "CODE TEXT" line each, the text on one line.
helpStatuses() { "$program" --help | awk '/^Exit codes:/ { on = 1; next }
    on && /^  [0-9]  / { if (line) print line; line = $1; for (i = 2; i <= NF; ++i) line = line " " $i; next }
    on && /^     / { for (i = 1; i <= NF; ++i) line = line " " $i; next }
    on { if (line) print line; line = ""; on = 0 } END { if (line) print line }'; }
manStatuses() { sed -n '/^\.SH EXIT STATUS/,/^\.\(SH\|PP\)/p' "$man" | sed 's/\\-/-/g' |
    awk '/^\.TP/ { if (line) print line; line = ""; next } /^\.B [0-9]+$/ { line = $2; next }
         /^\./ { next } line != "" { for (i = 1; i <= NF; ++i) line = line " " $i } END { if (line) print line }'; }
# The README's table: each code with its class (the word before the colon).
readmeClasses() { sed -n '/^## The `morvek` program/,/^## /p' "$readme" |
    sed -n 's/^| \([0-9]\) | \([a-z]*\):.*/\1 \2/p'; }
helpClasses() { helpStatuses | sed -n 's/^\([1-9][0-9]*\) \([a-z]*\):.*/\1 \2/p'; }

statuses=$(helpStatuses)
[ "$(wc -l <<< "$statuses")" -ge 6 ] || fail "--help lists no exit statuses: '$statuses'"
[ "$(manStatuses)" = "$statuses" ] ||
    fail "the manual page's exit statuses are not --help's: $(diff <(manStatuses) <(echo "$statuses") | tr '\n' ' ')"
[ "$(readmeClasses)" = "$(helpClasses)" ] ||
    fail "the README's exit codes are not --help's: $(diff <(readmeClasses) <(helpClasses) | tr '\n' ' ')"
echo "exit statuses: $(helpClasses | tr '\n' ' ')in all three"
