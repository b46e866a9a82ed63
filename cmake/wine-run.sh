#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARG...]: runs a Windows program under wine for
# the cross build's tests, in the wine prefix PREFIX (made on first use),
# with wine's own messages off and a wine server kept up between runs so
# that each run starts fast.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
PATH=$PATH:/usr/lib/wine
wine=$(command -v wine64 || command -v wine) || { echo "wine-run.sh: wine is not installed (apt-get install wine64)" >&2; exit 127; }
mkdir -p "$prefix"
(
  flock 9
  # The server, and the services that wine starts with a new server, must
  # not inherit the caller's streams: they would hold them open long after
  # the program ends, and a caller waiting for their end (CTest) would wait.
  if wineserver -p60 </dev/null >/dev/null 2>&1 9>&- || [ ! -f "$prefix/system.reg" ]; then
    "$wine" wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$prefix.lock"
exec "$wine" "$@"
