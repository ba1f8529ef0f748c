#!/usr/bin/env bash
# Every include of the project's own headers runs downward:
#   ui > service > protocol > enforce > core > store > platform
# and only the service, the tools and the windows' start-up reach the Linux
# machine (platform/linux); the layers between see its interfaces only.
set -euo pipefail
cd "$(dirname "$0")/.."
order=(platform store core enforce protocol service ui)
rank() { local i; for i in "${!order[@]}"; do [[ ${order[$i]} == "$1" ]] && echo "$i" && return; done; echo -1; }
bad=0
for layer in "${order[@]}"; do
    mine=$(rank "$layer")
    while IFS=: read -r file line text; do
        target=$(sed -E 's/^#include "([^/"]+)\/.*/\1/' <<<"$text")
        [[ $target == "$text" ]] && continue
        theirs=$(rank "$target")
        (( theirs < 0 )) && continue
        if (( theirs > mine )); then
            echo "$file:$line: $layer includes $target, a layer above it: $text"
            bad=1
        fi
        if [[ $layer =~ ^(store|core|enforce|protocol)$ && $text == *'"platform/linux/'* ]]; then
            echo "$file:$line: $layer includes the Linux machine: $text"
            bad=1
        fi
    done < <(grep -rn --include='*.h' --include='*.cpp' '^#include "' "$layer" || true)
done
# The interfaces and the fakes never include the Linux machine.
if grep -rn --include='*.h' --include='*.cpp' '^#include "platform/linux/' platform/*.h platform/fake; then
    echo "the platform's interfaces or fakes include the Linux machine"
    bad=1
fi
exit $bad
