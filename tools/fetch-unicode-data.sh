#!/usr/bin/env bash
# Fetches the Unicode character database that tools/gen_unicode_tables.py reads (Debian's
# unicode-data package of the trixie suite, Unicode 15.1) through the same private apt
# configuration as tools/deps.sh, unpacks it without installing it and prints the directory
# holding UnicodeData.txt. Only needed to regenerate library/src/common/text/unicode_data.cpp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=deps.sh
. "$root/tools/deps.sh"

dest="$(cache_root)/unicode-data"
if [ ! -f "$dest/.complete" ]; then
    private_apt
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && apt-get "${APT_OPTS[@]}" -qq download unicode-data/trixie >/dev/null)
    rm -rf "$dest"
    mkdir -p "$dest"
    dpkg-deb -x "$work"/unicode-data_*.deb "$dest"
    touch "$dest/.complete"
fi
dir="$dest/usr/share/unicode"
[ -f "$dir/UnicodeData.txt" ] || { log "UnicodeData.txt missing from the unicode-data package"; exit 1; }
printf '%s\n' "$dir"
