#!/usr/bin/env bash
# The one direction of dependencies: components -> deep frame -> deep/<folder>
# -> forms -> mains. Fails naming each include that runs against it: a
# protocol folder that includes a sibling, the frame that includes a folder
# (the registry, probes.cpp, is the one place that names them all), or the
# components that include the deep check or the windows.
set -euo pipefail
src=$(cd "$(dirname "$0")/../../src" && pwd)
cd "$src"
bad=0
report() { echo "$1: $2"; bad=1; }
for file in deep/*/*.h deep/*/*.cpp; do
    folder=$(basename "$(dirname "$file")")
    while IFS= read -r line; do
        report "$file" "$line (a sibling folder)"
    done < <(grep -o '#include "deep/[a-z0-9]*/[^"]*"' "$file" | grep -v "\"deep/$folder/" || true)
done
for file in deep/*.h deep/*.cpp; do
    [ "$(basename "$file")" = probes.cpp ] && continue
    while IFS= read -r line; do
        report "$file" "$line (the frame includes a folder above it)"
    done < <(grep -o '#include "deep/[a-z0-9]*/[^"]*"' "$file" || true)
done
for file in components/*; do
    while IFS= read -r line; do
        report "$file" "$line (components sit below the deep check and the windows)"
    done < <(grep -o '#include "\(deep\|forms\)/[^"]*"' "$file" || true)
done
for file in deep/*.h deep/*.cpp deep/*/*; do
    while IFS= read -r line; do
        report "$file" "$line (the deep check sits below the windows)"
    done < <(grep -o '#include "forms/[^"]*"' "$file" || true)
done
[ "$bad" -eq 0 ] && echo "includes: every one runs the one direction"
exit "$bad"
