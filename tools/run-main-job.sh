#!/usr/bin/env bash
# The main job: builds Quorel and the sample host on the simulated platform, takes a shadow copy
# with the traced build (in a temporary folder with a QX_LOG.INI, so it writes its trace log),
# prints the host's output and the decoded log, then does the same with the standalone build.
# Extra arguments go to both hosts (quorel-host --help lists them; --wow64 makes the simulated
# machine a 64-bit Windows, so the calls go to the 64-bit agent's code).
#
# The job exits with the hosts' exit code: the traced host's when it is not 0, else the
# standalone host's. A command line the host refuses stops the job with the host's 2. With
# --help or --print-device only the traced build's host runs, as it is: one help, or the device
# name alone on standard output (everything else the job prints goes to standard error), so
# that `device=$(tools/run-main-job.sh --print-device)` works in a script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# The options of the host that make one host's output the job's whole output. An option's value
# (--exec '--help', say) is not an option.
alone=0
expect_value=0
for arg in "$@"; do
    if ((expect_value)); then
        expect_value=0
        continue
    fi
    case $arg in
        --mode | --volume | --expose | --exec) expect_value=1 ;;
        -h | --help | '/?' | --print-device) alone=1 ;;
    esac
done
# Standard output stays the host's alone: the job's own output goes to standard error.
if ((alone)); then exec 3>&1 1>&2; else exec 3>&1; fi

tools/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j2 --target quorel-host-traced quorel-host-standalone

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Every record kind, into QXFramework.LOG in this folder.
printf '[LOG]\r\nLogLevel=63\r\n' >QX_LOG.INI

# Each host loads the library of its own build, beside it.
traced=0
if ((alone)); then
    "$root/build/linux/traced/quorel-host" "$@" >&3 || traced=$?
    exit $traced
fi
echo "== Traced build"
"$root/build/linux/traced/quorel-host" "$@" || traced=$?
if ((traced == 2)); then
    exit 2  # the command line is wrong: the standalone host would refuse it too
fi
echo
echo "== Trace log (QXFramework.LOG, UTF-16 decoded)"
if [[ -f QXFramework.LOG ]]; then
    iconv -f UTF-16 -t UTF-8 QXFramework.LOG | tr -d '\r'
else
    echo "(no log written)"
fi
echo
echo "== Standalone build"
standalone=0
"$root/build/linux/standalone/quorel-host" "$@" || standalone=$?
if ((traced != 0)); then exit $traced; fi
exit $standalone
