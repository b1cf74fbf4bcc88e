#!/usr/bin/env bash
# Runs the sample host against one build of the library, in a fresh folder with a QX_LOG.INI:
# a whole shadow copy, a volume VSS refuses, the table of command lines the host must refuse
# or answer with its help, the backup modes by name and number, --print-device, and --exec
# with a command that succeeds and one that fails. Checks what the host prints, its exit status
# and (traced build) the trace log it leaves.
set -uo pipefail
host=${1:?usage: host-test.sh <host> <library> <traced|standalone>}
library=${2:?}
build=${3:?}
host=$(realpath "$host")
library=$(realpath "$library")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
printf '[LOG]\r\n' >QX_LOG.INI
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
DEVICE='\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1'

# run <args...>: the host in this folder; out.txt, err.txt and $status hold what it did.
run() {
    echo "+ quorel-host $*"
    status=0
    "$host" "$@" >out.txt 2>err.txt || status=$?
    sed 's/^/  out: /' out.txt
    sed 's/^/  err: /' err.txt
}
expect_status() { [[ $status == "$1" ]] || fail "exit status $status, expected $1"; }
expect_line() { grep -qxF -- "$2" "$1" || fail "$1 has no line [$2]"; }
log_text() { iconv -f UTF-16 -t UTF-8 QXFramework.LOG | tr -d '\r'; }

# What each operation printed; the traced build adds the outcome code and its name.
ok=TRUE
if [[ $build == traced ]]; then ok="TRUE (code 0, 0x00000000, QX_OK)"; fi
# expect_exit_reason <code> <reason>: the host's last line on standard error says whose code it is.
expect_exit_reason() {
    [[ $(tail -1 err.txt) == "quorel-host: exit $1: $2" ]] ||
        fail "the last line on standard error is [$(tail -1 err.txt)], not exit $1: $2"
}

# ---- A whole shadow copy, and a volume VSS refuses -------------------------------------------
run "$library" --mode 2 --volume 'C:\' --expose 'X:\'
expect_status 0
cat >expected.txt <<EOT
Quorel $build build: $library
Volume: C:\\, mode 2 (incremental)
Start: $ok
GetShadowVolume: $ok
Device name: $DEVICE
Expose: $ok
Stop: $ok
Release
EOT
diff expected.txt out.txt || fail "unexpected output"

if [[ $build == traced ]]; then
    if [[ -f QXFramework.LOG ]]; then
        log_text >log.txt
        for line in \
            'Quorel::BOOL CQXVssVista::Start : ENTER BOOL CQXVssVista::Start(LPCTSTR pstrVolume=C:\, int iBackupMode=2)' \
            'Quorel::BOOL CQXVssVista::Start : RETURNED 1' \
            "Quorel::BOOL CQXVssVista::GetShadowVolume : Shadow Copy Volume: $DEVICE" \
            'Quorel::CQXVssVista::Stop : BackupComplete returns 0 (00000000)' \
            'Quorel::CQXVssVista::Stop : RETURNED 1'; do
            expect_line log.txt "$line"
        done
    else
        fail "no trace log"
    fi
else
    [[ ! -e QXFramework.LOG ]] || fail "the standalone build wrote a log"
fi

# The same host on 64-bit Windows (--wow64): the calls go to the real agent's code as PALDRO.exe,
# which takes the snapshot with its own VSS and completes it when Stop signals it.
rm -f QXFramework.LOG
run "$library" --wow64 --mode differential --volume 'D:\'
expect_status 0
cat >expected.txt <<EOT
Simulated machine: 64-bit Windows, this host under WOW64, PALDRO.exe installed
Quorel $build build: $library
Volume: D:\\, mode 3 (differential)
Start: $ok
GetShadowVolume: $ok
Device name: $DEVICE
Stop: $ok
Release
EOT
diff expected.txt out.txt || fail "unexpected output under WOW64"
if [[ $build == traced ]]; then
    log_text >log.txt
    for line in \
        'Quorel::BOOL CQXVssVista::Start : SysWOW64' \
        'Quorel::BOOL CQXVssVista::Start : Return code of PALDRO.exe /start: 0' \
        "Quorel::BOOL CQXVssVista::GetShadowVolume : Shadow Copy Volume: $DEVICE" \
        'Quorel::CQXVssVista::Stop : SYSWOW64'; do
        expect_line log.txt "$line"
    done
    # The agent writes no log of its own: everything here is the host's library.
    grep -q 'IVssBackupComponents' log.txt && fail "VSS steps in the log of a host under WOW64"
fi

# VSS answers only volume names that end in a backslash: Start fails and the host says so.
run "$library" --volume 'C:'
expect_status 1
start="Start: FALSE"
if [[ $build == traced ]]; then
    start="Start: FALSE (code 2147754760, 0x80042308, VSS_E_OBJECT_NOT_FOUND) - the volume or shadow copy was not found (a volume is named with its trailing backslash)"
fi
expect_line out.txt "$start"
expect_exit_reason 1 "an operation of the library failed"
grep -q '^Device name' out.txt && fail "a device name after a failed Start"
expect_line out.txt Release

# ---- Command lines: help, and what is refused before the library is loaded ------------------
# usage <exit status> <text> <args...>: status 0 shows the help on standard output; status 2
# names what is wrong on standard error and prints nothing else.
usage() {
    local want=$1 text=$2
    shift 2
    run "$@"
    expect_status "$want"
    if [[ $want == 0 ]]; then
        grep -qF -- "$text" out.txt || fail "the help lacks [$text]"
        [[ ! -s err.txt ]] || fail "the help wrote to standard error"
    else
        grep -qF -- "$text" err.txt || fail "standard error lacks [$text]"
        [[ ! -s out.txt ]] || fail "a refused command line printed on standard output"
    fi
}
usage 0 "usage: quorel-host [options] [LIBRARY]" --help
usage 0 "  2  the command line is wrong" -h
usage 0 "QUOREL_SHADOW_DEVICE" '/?'
usage 0 "--mode MODE" "$library" --volume 'D:\' --help
usage 2 "bad mode 'bogus'" "$library" --mode bogus
usage 2 "bad mode 'Full'" "$library" --mode Full
usage 2 "bad mode '1x'" "$library" --mode 1x
usage 2 "bad mode '2147483648'" "$library" --mode 2147483648
usage 2 "bad mode '-'" "$library" --mode -
usage 2 "--mode needs a value" "$library" --mode
usage 2 "--volume needs a value that is not empty" "$library" --volume ''
usage 2 "--exec needs a value" "$library" --exec
usage 2 "unknown option '--frobnicate'" "$library" --frobnicate
usage 2 "unknown option '-v'" -v "$library"
usage 2 "more than one library: 'extra'" "$library" extra

run "$work/no-such-library.so"
expect_status 3
grep -q "LoadLibraryW(.*no-such-library.so) failed" err.txt || fail "no word of the missing library"
expect_exit_reason 3 "the library could not be loaded, or made no object"
run --mode bogus
expect_exit_reason 2 "the command line is wrong"

# Run with no library named, the host loads the one beside it, its own build's.
run --print-device
expect_status 0
[[ $(cat out.txt) == "$DEVICE" ]] || fail "the host did not find the library beside it"
[[ ! -s err.txt ]] || fail "a run that succeeded wrote to standard error"

# ---- Backup modes by name and number: what Start receives ------------------------------------
# mode <argument> <number> <name> <exit status>. VSS refuses an undefined backup type.
mode() {
    rm -f QXFramework.LOG
    run "$library" --mode "$1"
    expect_status "$4"
    expect_line out.txt "Volume: C:\\, mode $2 ($3)"
    if [[ $build == traced ]]; then
        log_text >log.txt
        expect_line log.txt "Quorel::BOOL CQXVssVista::Start : ENTER BOOL CQXVssVista::Start(LPCTSTR pstrVolume=C:\\, int iBackupMode=$2)"
    fi
}
mode full 1 full 0
mode incremental 2 incremental 0
mode differential 3 differential 0
mode undefined 0 undefined 1
mode 3 3 differential 0
mode -1 -1 "taken as full" 0
mode -2147483648 -2147483648 "taken as full" 0

# ---- --print-device: the device name alone on standard output -------------------------------
run "$library" --print-device
expect_status 0
[[ $(cat out.txt) == "$DEVICE" ]] || fail "--print-device printed more than the device name"
run "$library" --print-device --volume 'C:'
expect_status 1
[[ ! -s out.txt ]] || fail "--print-device printed something for a failed Start"
grep -q "^Start: FALSE" err.txt || fail "the failed Start is not on standard error"

# ---- --exec: a command while the shadow copy exists ------------------------------------------
# The command sees the device name and, in the traced build, a log in which the snapshot is made
# and the backup not yet completed; its exit code is the host's, and Stop still follows.
command='printf "%s" "$QUOREL_SHADOW_DEVICE" >seen.txt; cp QXFramework.LOG during.log 2>/dev/null'
for code in 0 7; do
    rm -f seen.txt during.log QXFramework.LOG
    run "$library" --exec "$command; exit $code"
    expect_status $code
    [[ -f seen.txt && $(cat seen.txt) == "$DEVICE" ]] ||
        fail "the command saw QUOREL_SHADOW_DEVICE=[$(cat seen.txt 2>/dev/null)]"
    expected=$(printf '%s\n' "Device name: $DEVICE" "Running: $command; exit $code" \
        "Command exit code: $code" "Stop: $ok" Release)
    [[ $(sed -n '/^Device name/,$p' out.txt) == "$expected" ]] || fail "not run between Start and Stop"
    if ((code)); then expect_exit_reason $code "the command's own exit code"; fi
    if [[ $build == traced ]]; then
        iconv -f UTF-16 -t UTF-8 during.log | tr -d '\r' >during.txt
        log_text >log.txt
        expect_line during.txt 'Quorel::BOOL CQXVssVista::Start : RETURNED 1'
        grep -q 'Stop' during.txt && fail "the backup was completed before the command ran"
        expect_line log.txt 'Quorel::CQXVssVista::Stop : BackupComplete returns 0 (00000000)'
    fi
done

# A command the shell cannot find has run: its code is the shell's 127, and the host says so.
run "$library" --exec 'no-such-command-of-quorel'
expect_status 127
expect_line out.txt "Command exit code: 127 (the command interpreter's code for a command it cannot find)"
expect_line out.txt "Stop: $ok"
expect_exit_reason 127 "the command's own exit code"

# With --print-device the device name comes first, then what the command prints.
run "$library" --print-device --exec 'echo from the command'
expect_status 0
[[ $(cat out.txt) == "$DEVICE"$'\n'"from the command" ]] || fail "--print-device with --exec"

# No shadow copy, no command: the host's failure is the exit status.
rm -f seen.txt
run "$library" --volume 'C:' --exec "$command"
expect_status 1
[[ ! -e seen.txt ]] || fail "the command ran without a shadow copy"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo PASS
