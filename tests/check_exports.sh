#!/usr/bin/env bash
# The shared library exports exactly its routines, with C linkage, and runs nothing at load time.
set -euo pipefail
lib=$1
shift
want=$(printf '%s\n' "$@" | sort)
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort)
if [ "$got" != "$want" ]; then
  echo "exported symbols differ"; echo "want:"; echo "$want"; echo "got:"; echo "$got"; exit 1
fi
if nm "$lib" 2>/dev/null | grep -q '_GLOBAL__sub_I'; then
  echo "the library has static initialisers"; exit 1
fi
if nm -D --undefined-only "$lib" | grep -E ' U .*(_Z|__cxa|_Unwind)'; then
  echo "the library depends on the C++ runtime"; exit 1
fi
echo "exports: $(echo $got)"
