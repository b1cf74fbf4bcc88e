#!/usr/bin/env bash
# The main job: builds Quorel and the sample host on the simulated platform, takes a shadow copy
# with the traced build (in a temporary folder with a QX_LOG.INI, so it writes its trace log),
# prints the host's output and the decoded log, then does the same with the standalone build.
# Extra arguments go to both hosts (quorel-host --help lists them; --wow64 makes the simulated
# machine a 64-bit Windows, so the calls go to the 64-bit agent's code).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
tools/install-deps.sh

cmake --preset linux >/dev/null
cmake --build --preset linux -j2 --target quorel-host-traced quorel-host-standalone

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Every record kind, into QXFramework.LOG in this folder.
printf '[LOG]\r\nLogLevel=63\r\n' >QX_LOG.INI

status=0
echo "== Traced build"
"$root/build/linux/tools/quorel-host-traced" "$root/build/linux/traced/Quorel.so" "$@" || status=1
echo
echo "== Trace log (QXFramework.LOG, UTF-16 decoded)"
if [[ -f QXFramework.LOG ]]; then
    iconv -f UTF-16 -t UTF-8 QXFramework.LOG | tr -d '\r'
else
    echo "(no log written)"
    status=1
fi
echo
echo "== Standalone build"
"$root/build/linux/tools/quorel-host-standalone" "$root/build/linux/standalone/Quorel.so" "$@" ||
    status=1
exit $status
