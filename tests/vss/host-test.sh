#!/usr/bin/env bash
# Runs the sample host against one build of the library, in a fresh folder with a QX_LOG.INI,
# once for a whole shadow copy and once for a volume VSS refuses, and checks what it prints,
# its exit status and (traced build) the trace log it leaves.
set -euo pipefail
host=${1:?usage: host-test.sh <host> <library> <traced|standalone>}
library=${2:?}
build=${3:?}
host=$(realpath "$host")
library=$(realpath "$library")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf '[LOG]\r\n' >QX_LOG.INI

fail() {
    echo "FAIL: $*"
    exit 1
}

# What each operation printed; the traced build adds the outcome code.
ok=TRUE
if [[ $build == traced ]]; then ok="TRUE (code 0, 0x00000000)"; fi

status=0
"$host" "$library" --mode 2 --volume 'C:\' --expose 'X:\' >out.txt 2>&1 || status=$?
cat out.txt
[[ $status == 0 ]] || fail "exit status $status for a whole shadow copy"
cat >expected.txt <<EOT
Quorel $build build: $library
Volume: C:\\, mode 2
Start: $ok
GetShadowVolume: $ok
Device name: \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1
Expose: $ok
Stop: $ok
Release
EOT
diff expected.txt out.txt || fail "unexpected output"

if [[ $build == traced ]]; then
    [[ -f QXFramework.LOG ]] || fail "no trace log"
    iconv -f UTF-16 -t UTF-8 QXFramework.LOG | tr -d '\r' >log.txt
    for line in \
        'Quorel::BOOL CQXVssVista::Start : ENTER BOOL CQXVssVista::Start(LPCTSTR pstrVolume=C:\, int iBackupMode=2)' \
        'Quorel::BOOL CQXVssVista::Start : RETURNED 1' \
        'Quorel::BOOL CQXVssVista::GetShadowVolume : Shadow Copy Volume: \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1' \
        'Quorel::CQXVssVista::Stop : BackupComplete returns 0 (00000000)' \
        'Quorel::CQXVssVista::Stop : RETURNED 1'; do
        grep -qxF "$line" log.txt || fail "log lacks: $line"
    done
else
    [[ ! -e QXFramework.LOG ]] || fail "the standalone build wrote a log"
fi

# VSS answers only volume names that end in a backslash: Start fails and the host says so.
status=0
"$host" "$library" --volume 'C:' >out.txt 2>&1 || status=$?
cat out.txt
[[ $status == 1 ]] || fail "exit status $status for a refused volume"
start="Start: FALSE"
if [[ $build == traced ]]; then start="Start: FALSE (code 2147754760, 0x80042308)"; fi
grep -qxF "$start" out.txt || fail "no '$start'"
grep -q '^Device name' out.txt && fail "a device name after a failed Start"
grep -qxF Release out.txt || fail "the object was not released"
echo PASS
