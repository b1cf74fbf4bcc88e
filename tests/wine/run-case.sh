#!/usr/bin/env bash
# Runs one case of the Wine tests: the Quorel.dll of one build, as the installed SDK holds it,
# loaded by the test host under Wine, run as a host's developer runs one: with the SDK's test kit
# (testkit/quorel-wine-run and its scripted vssapi.dll), natively (prefix32) or under WOW64
# (prefix64) with the SDK's 64-bit PALDRO.exe. A 64-bit test stand-in agent plays what the real
# one never does (ending without signalling).
#
# Every run is repeated on winsim by the host's twin (the same operations on the same scenario,
# and under WOW64 the real agent's code, or winsim's agent scripted like the stand-in): what the
# host printed, what VSS received, what the stand-in read and the traced build's log must be the
# same on both.
#
# Adding a case: write a function case_<name> below, in three parts:
#   setup       prepare <32|64> [no-agent|test-agent], then the scenario: `writers`, or
#               `scenario <<'EOF' ... EOF` (the format of docs/host-testing.md), plus any
#               `echo "force|<call>|<result>" >>"$dir/scenario.txt"`;
#   operations  run_host <ops...> (the operations of tests/wine/host/HostRunner.h), as often as
#               the case needs;
#   checks      expect_outs (the host's whole output), expect_vss / expect_vss_count (the record
#               of VSS calls), expect_live / expect_agent_let_go (what was held at the end),
#               expect_agent (what the stand-in read), or fail "<why>" for anything else;
# then add a row "<name> <32|64> <builds...>" to the table in tests/wine/CMakeLists.txt.
#
# usage: run-case.sh <traced|standalone> <case> <SDK dir> <pieces dir> <work dir> [<twin>]
set -uo pipefail
build=${1:?build} name=${2:?case} sdk=${3:?SDK dir} pieces=${4:?pieces dir} work=${5:?work dir}
twin=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
dir=$work/cases/$build.$name
kit=$sdk/testkit/quorel-wine-run
failures=0
TAB=$'\t'

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
indent() { sed 's/^/    /'; }
winpath() { local p=${1//\//\\}; echo "Z:$p"; }

# ---- Setting up ----------------------------------------------------------------------------

# prepare <32|64> [no-agent|test-agent]: a fresh case folder with the host and the build's DLLs
# from the SDK side by side; under WOW64 the real agent goes into the prefix's System32 unless
# no agent or the stand-in is asked for.
prepare() {
    arch=$1
    # A case that waits long on its own (see the table in CMakeLists.txt) has a prefix of its
    # own, so that the other cases need not wait for it.
    prefix=$work/prefix${prefix_name:-$arch}
    rm -rf "$dir"
    mkdir -p "$dir/bin"
    cp "$pieces/i686/host_$build.exe" "$dir/bin/host.exe"
    cp "$sdk/bin/$build/Quorel.dll" "$dir/bin/"
    if [[ $build == traced ]]; then
        cp "$sdk/bin/traced/QXString.dll" "$sdk/bin/traced/CQXError.dll" \
            "$sdk/bin/traced/QXSystems.dll" "$dir/bin/"
    fi
    agent_here=no
    if [[ $arch == 64 ]]; then
        case ${2:-} in
            no-agent) ;;
            test-agent) install_agent test ;;
            *) install_agent ;;
        esac
    fi
    : >"$dir/scenario.txt"
    unset QX_AGENT_MODE QX_AGENT_DEVICE
    # Native traced runs log, on Wine and on winsim alike, and the two logs are compared.
    if [[ $arch == 32 && $build == traced ]]; then
        mkdir -p "$dir/twin-cwd"
        : >"$dir/QX_LOG.INI"
        : >"$dir/twin-cwd/QX_LOG.INI"
    fi
}

scenario() { cat >"$dir/scenario.txt"; }
# install_agent [test]: the 64-bit agent the kit puts into the native system directory (where
# only redirection switched off finds it) for the following runs: the SDK's, which calls the
# kit's 64-bit scripted vssapi.dll, or the test stand-in.
install_agent() {
    if [[ ${1:-} == test ]]; then
        agent_here=test
    else
        agent_here=real
    fi
}

# run_host <ops...>: runs the host (bin/$host, host.exe unless set) through the kit in the case
# folder (its current directory); the kit waits until every process of the prefix, the agent
# included, has ended.
host=host.exe
run_host() {
    rm -f "$dir/vss.txt" "$dir/agent.txt"
    echo "+ $host $*"
    local kit_args=(--prefix "$prefix" --scenario "$dir/scenario.txt" --record "$dir/vss.txt"
        --timeout 90)
    if [[ $arch == 64 ]]; then
        kit_args+=(--wow64)
        case $agent_here in
            no) kit_args+=(--no-agent) ;;
            test) kit_args+=(--agent "$pieces/x86_64/PALDRO.exe") ;;
            real) kit_args+=(--agent "$sdk/bin/$build/PALDRO.exe") ;;
        esac
    fi
    (cd "$dir" && env QX_AGENT_RECORD="$(winpath "$dir/agent.txt")" \
        "$kit" "${kit_args[@]}" "bin/$host" "$@" >"$dir/host.txt" 2>"$dir/host.err")
    local rc=$?
    sed 's/^/  host: /' "$dir/host.txt"
    [[ -f $dir/agent.txt ]] && sed 's/^/  agent: /' "$dir/agent.txt"
    if ((rc == 124)); then
        fail "processes still running after the host"
    elif ((rc != 0)); then
        fail "host exited with $rc"
    fi
    ((rc == 0)) || sed 's/^/  stderr: /' "$dir/host.err"
    touch "$dir/vss.txt" "$dir/agent.txt"
    # Addresses differ from run to run; checks see them as <ptr>.
    sed "s/${TAB}0x[0-9A-F]*/${TAB}<ptr>/g" "$dir/vss.txt" >"$dir/vss.calls"
    # The platform's message texts are the platform's own (Wine's differ from Windows').
    if [[ -n $twin && " $* " != *" message,"* ]]; then compare_with_winsim "$@"; fi
}

# ---- Several hosts at once -------------------------------------------------------------------
# One run of the kit runs one host. For hosts that run at the same time the case puts in place
# what the kit would (natively its 32-bit vssapi.dll beside the host; under WOW64 its 64-bit one,
# and the agent unless there is none, in System32) and starts each host itself:
#   start_host <tag> <ops...>  in the background: it prints into host-<tag>.txt, and VSS (under
#                              WOW64 its agent's) records into vss-<tag>.txt
#   wait_hosts                 waits for every host and every process of the prefix, shows what
#                              the hosts printed, and takes away what was put in place
declare -A host_pids=()
start_host() {
    local tag=$1
    shift
    local system32=$prefix/drive_c/windows/system32
    if [[ $arch == 64 ]]; then
        cp "$sdk/testkit/x64/vssapi.dll" "$system32/vssapi.dll"
        case $agent_here in
            no) rm -f "$system32/PALDRO.exe" ;;
            test) cp "$pieces/x86_64/PALDRO.exe" "$system32/PALDRO.exe" ;;
            real) cp "$sdk/bin/$build/PALDRO.exe" "$system32/PALDRO.exe" ;;
        esac
    else
        cp "$sdk/testkit/x86/vssapi.dll" "$dir/bin/vssapi.dll"
    fi
    echo "+ ($tag) $host $*"
    (cd "$dir" && env WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="vssapi=n,b;mscoree,mshtml=" \
        QX_VSS_SCENARIO="$(winpath "$dir/scenario.txt")" QX_VSS_RECORD="$(winpath "$dir/vss-$tag.txt")" \
        QX_AGENT_RECORD="$(winpath "$dir/agent-$tag.txt")" \
        timeout 240 wine "bin/$host" "$@" >"$dir/host-$tag.txt" 2>"$dir/host-$tag.err") &
    host_pids[$tag]=$!
}
wait_hosts() {
    local tag
    for tag in "${!host_pids[@]}"; do
        wait "${host_pids[$tag]}" || fail "host $tag exited with $?: $(cat "$dir/host-$tag.err")"
        sed "s/^/  host $tag: /" "$dir/host-$tag.txt"
        touch "$dir/vss-$tag.txt"
        sed "s/${TAB}0x[0-9A-F]*/${TAB}<ptr>/g" "$dir/vss-$tag.txt" >"$dir/vss-$tag.calls"
    done
    host_pids=()
    timeout 120 env WINEPREFIX="$prefix" wineserver -w || fail "processes still running after the hosts"
    rm -f "$dir/bin/vssapi.dll"
}
# expect_host_outs <tag> <line...>: what one of them printed, whole and in order.
expect_host_outs() {
    local tag=$1
    shift
    local expected
    expected=$(printf '%s\n' "$@")
    [[ $expected == "$(cat "$dir/host-$tag.txt")" ]] ||
        { fail "host $tag printed otherwise:"; diff <(echo "$expected") "$dir/host-$tag.txt" | indent; }
}
# count_vss_of <tag> <call>: how often VSS (the tag's host's agent) received a call.
count_vss_of() { grep -c -- "^$2\(${TAB}\|\$\)" "$dir/vss-$1.calls"; }
# wait_for_file <path>: until it exists, for at most 60 s.
wait_for_file() {
    local i
    for ((i = 0; i < 600; ++i)); do
        [[ -e $1 ]] && return 0
        sleep 0.1
    done
    fail "no $1 after 60 s"
    return 1
}

# The record with the identifiers VSS made up (any GUID the scenario does not name) replaced by
# <id1>, <id2>... in order of first appearance, and without our own notes.
normalized() {
    grep -v '^=' "$1" | sed "s/${TAB}0x[0-9A-F]*/${TAB}<ptr>/g" |
        awk -v known="$(grep -o '{[0-9A-Fa-f-]*}' "$dir/scenario.txt" | tr 'a-f' 'A-F' | tr '\n' ' ')" '
        BEGIN { n = split(known, k, " "); for (i = 1; i <= n; i++) keep[k[i]] = 1
                keep["{00000000-0000-0000-0000-000000000000}"] = 1 }
        { out = ""; line = $0
          while (match(line, /\{[0-9A-F-]+\}/)) {
              g = substr(line, RSTART, RLENGTH)
              if (!(g in keep)) { if (!(g in id)) id[g] = "<id" (++ids) ">"; g = id[g] }
              out = out substr(line, 1, RSTART - 1) g; line = substr(line, RSTART + RLENGTH) }
          print out line }'
}

# What every log is, whoever wrote it: FF FE first, UTF-16LE throughout, one byte-order mark,
# and every line ended by CR LF, the last one included.
expect_log_shape() {  # <log>
    local log=$1 text
    [[ $(head -c2 "$log" | od -An -tx1 | tr -d ' ') == fffe ]] || fail "log does not begin with FF FE"
    text=$(iconv -f UTF-16LE -t UTF-8 "$log") || fail "log is not UTF-16LE"
    [[ $(grep -o $'\xef\xbb\xbf' <<<"$text" | wc -l) == 1 ]] || fail "byte-order mark not exactly once"
    [[ $(tail -c4 "$log" | od -An -tx1 | tr -d ' ') == 0d000a00 ]] || fail "log does not end in CR LF"
    local lf crlf
    lf=$(grep -c '' <<<"$text")
    crlf=$(grep -c $'\r$' <<<"$text")
    ((lf == crlf)) || fail "$((lf - crlf)) line(s) end without CR LF"
}

# A log as UTF-8 lines, its time stamps replaced by <time>.
log_lines() {
    iconv -f UTF-16LE -t UTF-8 "$1" | sed -e $'s/^\xef\xbb\xbf//; s/\r$//' \
        -e 's#[0-3][0-9]/[01][0-9]/[0-9]\{4\} - [0-2][0-9]:[0-5][0-9]:[0-5][0-9]#<time>#' \
        -e 's/\(ERROR : .*\) : [^:]*$/\1 : <system message>/'
}
agent_keys() { grep -E "^(mode|volume|volume-terminated|paldro-event|end)$TAB" "$1"; }

compare_with_winsim() {
    mkdir -p "$dir/twin-cwd"
    rm -f "$dir/twin-agent.txt"
    local wow64=0 no_agent=0 real_agent=0
    [[ $arch == 64 ]] && wow64=1
    [[ $agent_here == no ]] && no_agent=1
    [[ $agent_here == real ]] && real_agent=1
    (cd "$dir/twin-cwd" && env QX_TWIN_WOW64=$wow64 QX_TWIN_NO_AGENT=$no_agent QX_TWIN_REAL_AGENT=$real_agent \
        QX_TWIN_AGENT_RECORD="$dir/twin-agent.txt" "$twin" "$dir/scenario.txt" "$dir/twin-vss.txt" "$@") \
        >"$dir/twin.txt" 2>"$dir/twin.err" || { fail "the winsim twin failed: $(cat "$dir/twin.err")"; return; }
    if [[ $agent_here == test ]] &&
        ! diff -u <(agent_keys "$dir/twin-agent.txt") <(agent_keys "$dir/agent.txt") >"$dir/twin-agent.diff"; then
        fail "the agent read on Wine what it did not on winsim:"
        indent <"$dir/twin-agent.diff"
    fi
    if [[ -f $dir/QX_LOG.INI ]]; then
        if [[ ! -f $dir/QXFramework.LOG || ! -f $dir/twin-cwd/QXFramework.LOG ]]; then
            fail "a log is missing (Wine: $(ls "$dir"/*.LOG 2>/dev/null), winsim: $(ls "$dir"/twin-cwd/*.LOG 2>/dev/null))"
        elif ! diff -u <(log_lines "$dir/twin-cwd/QXFramework.LOG") <(log_lines "$dir/QXFramework.LOG") \
            >"$dir/twin-log.diff"; then
            fail "the log on Wine differs from the one on winsim:"
            indent <"$dir/twin-log.diff"
        fi
    fi
    diff -u "$dir/twin.txt" "$dir/host.txt" >"$dir/twin-host.diff" ||
        { fail "the host printed on Wine what it did not on winsim:"; indent <"$dir/twin-host.diff"; }
    diff -u <(normalized "$dir/twin-vss.txt") <(normalized "$dir/vss.txt") >"$dir/twin-vss.diff" ||
        { fail "VSS received on Wine what it did not on winsim:"; indent <"$dir/twin-vss.diff"; }
}

# ---- What is seen --------------------------------------------------------------------------

# res <BOOL> <code>: the host's result text; the code shows in the traced build only.
res() {
    if [[ $build == traced ]]; then printf ' result=%s error=%08X' "$1" "$2"; else printf ' result=%s' "$1"; fi
}
expect_out() { grep -Fxq -- "$1" "$dir/host.txt" || fail "host printed no line [$1]"; }
expect_outs() {  # the host's whole output, in order
    local expected actual
    expected=$(printf '%s\n' "$@")
    actual=$(cat "$dir/host.txt")
    [[ $expected == "$actual" ]] || { fail "host output differs:"; diff <(echo "$expected") <(echo "$actual") | indent; }
}
vss() { local IFS=$TAB; echo "$*"; }  # one line of the VSS call record
expect_vss() { grep -Fxq -- "$(vss "$@")" "$dir/vss.calls" || fail "VSS received no call [$(vss "$@")]"; }
count_vss() { grep -c -- "^$1\(${TAB}\|\$\)" "$dir/vss.calls"; }
expect_vss_count() {
    local n
    n=$(count_vss "$1")
    [[ $n == "$2" ]] || fail "VSS received $1 $n time(s), expected $2"
}
# The VSS calls by name, reference counting and our own notes left out.
vss_names() { grep -v '^=' "$dir/vss.calls" | cut -f1 | grep -v '::\(AddRef\|Release\|QueryInterface\)$'; }
expect_live() { grep -q "^=live${TAB}$1" "$dir/vss.txt" || fail "still held at exit: $(grep '^=live' "$dir/vss.txt"), expected $1"; }
# What the agent's process (the 64-bit vssapi.dll) still held when it ended: nothing.
expect_agent_let_go() {
    grep -q "^=live${TAB}com=0${TAB}infos=0${TAB}properties=0${TAB}exposed=0${TAB}bits=64\$" "$dir/vss.txt" ||
        fail "the agent's VSS at its end: [$(grep '^=live' "$dir/vss.txt" | grep 'bits=64')], expected nothing held"
}
expect_agent() { grep -Fxq -- "$1$TAB$2" "$dir/agent.txt" || fail "agent record has no [$1 $2]"; }

# ---- Shared pieces of the cases ------------------------------------------------------------

writers() {
    scenario <<'EOF'
writer|{11111111-AAAA-4000-8000-000000000001}|{22222222-BBBB-4000-8000-000000000001}|System Writer
component|System Files|<null>|2
component|Registry||1
writer|{11111111-AAAA-4000-8000-000000000002}|{22222222-BBBB-4000-8000-000000000002}|Écrivain des journaux
component|Données|Logs\Daily|2
device|\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy42
exposed|X:\
EOF
}
W1=("{11111111-AAAA-4000-8000-000000000001}" "{22222222-BBBB-4000-8000-000000000001}")
W2=("{11111111-AAAA-4000-8000-000000000002}" "{22222222-BBBB-4000-8000-000000000002}")
DEVICE='\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy42'
NATIVE_AGENT='C:\windows\system32\PALDRO.exe'

# The snapshot id that AddToSnapshotSet handed out (the scripted VSS notes it).
handed_out_id() { grep "^=handed-out${TAB}AddToSnapshotSet" "$dir/vss.txt" | cut -f3 | tail -1; }

# ---- The cases -----------------------------------------------------------------------------

# A whole backup on the native path: the calls VSS receives, in order and with their arguments.
case_native_cycle() {
    prepare 32
    writers
    run_host get 'start,C:\,1' shadow,260 shadow,10 shadow,0 'expose,X:\' stop stop release
    local twice_stopped
    if [[ $build == traced ]]; then twice_stopped="stop$(res 0 0x10000101)"; else twice_stopped="stop$(res 0 0)"; fi
    expect_outs "get object" "start$(res 1 0)" "shadow$(res 1 0) device=$DEVICE" \
        "shadow$(res 0 0x7A) device=" "shadow$(res 0 0x7A) buffer=untouched" \
        "expose$(res 1 0)" "stop$(res 1 0)" "$twice_stopped" "release"
    local expected
    expected=$(printf '%s\n' CreateVssBackupComponentsInternal \
        IVssBackupComponents::{InitializeForBackup,SetBackupState,GatherWriterMetadata} \
        IVssAsync::{Wait,QueryStatus} IVssBackupComponents::GetWriterMetadataCount \
        IVssBackupComponents::GetWriterMetadata IVssExamineWriterMetadata::{GetIdentity,GetFileCounts} \
        IVssExamineWriterMetadata::GetComponent IVssWMComponent::{GetComponentInfo,FreeComponentInfo} \
        IVssExamineWriterMetadata::GetComponent IVssWMComponent::{GetComponentInfo,FreeComponentInfo} \
        IVssBackupComponents::GetWriterMetadata IVssExamineWriterMetadata::{GetIdentity,GetFileCounts} \
        IVssExamineWriterMetadata::GetComponent IVssWMComponent::{GetComponentInfo,FreeComponentInfo} \
        IVssBackupComponents::{AddComponent,AddComponent,AddComponent,StartSnapshotSet} \
        IVssBackupComponents::{AddToSnapshotSet,FreeWriterMetadata,PrepareForBackup} \
        IVssAsync::{Wait,QueryStatus} IVssBackupComponents::DoSnapshotSet IVssAsync::{Wait,QueryStatus} \
        IVssBackupComponents::GetSnapshotProperties VssFreeSnapshotPropertiesInternal \
        IVssBackupComponents::GetSnapshotProperties VssFreeSnapshotPropertiesInternal \
        IVssBackupComponents::GetSnapshotProperties VssFreeSnapshotPropertiesInternal \
        IVssBackupComponents::ExposeSnapshot \
        IVssBackupComponents::{SetBackupSucceeded,SetBackupSucceeded,SetBackupSucceeded,BackupComplete} \
        IVssAsync::{Wait,QueryStatus})
    [[ $(vss_names) == "$expected" ]] ||
        { fail "VSS calls differ:"; diff <(echo "$expected") <(vss_names) | indent; }
    expect_vss IVssBackupComponents::SetBackupState true true 1 false
    expect_vss IVssBackupComponents::AddToSnapshotSet 'C:\' "{00000000-0000-0000-0000-000000000000}" "<ptr>"
    expect_vss IVssAsync::Wait 4294967295
    # 32-bit callers pass GUIDs by value: the ids must arrive whole, in every call.
    expect_vss IVssBackupComponents::AddComponent "${W1[@]}" 2 "" "System Files"
    expect_vss IVssBackupComponents::AddComponent "${W1[@]}" 1 "" Registry
    expect_vss IVssBackupComponents::AddComponent "${W2[@]}" 2 'Logs\Daily' Données
    expect_vss IVssBackupComponents::SetBackupSucceeded "${W1[@]}" 2 "" "System Files" true
    expect_vss IVssBackupComponents::SetBackupSucceeded "${W1[@]}" 1 "" Registry true
    expect_vss IVssBackupComponents::SetBackupSucceeded "${W2[@]}" 2 'Logs\Daily' Données true
    local id
    id=$(handed_out_id)
    [[ -n $id ]] || fail "AddToSnapshotSet handed out no id"
    expect_vss_count IVssBackupComponents::GetSnapshotProperties 3
    [[ $(grep -c "^IVssBackupComponents::GetSnapshotProperties$TAB$id$TAB<ptr>\$" "$dir/vss.calls") == 3 ]] ||
        fail "GetSnapshotProperties did not always receive the snapshot id $id"
    expect_vss IVssBackupComponents::ExposeSnapshot "$id" NULL 1048576 'X:\' "<ptr>"
    # Nothing left held: every COM object, component info and property set given back.
    expect_live "com=0${TAB}infos=0${TAB}properties=0"
    if [[ $build == traced ]]; then
        # Wide texts of the writers (%s through wvsprintfW) reach the UTF-16 log whole.
        local p='QXWineHost.exe::Quorel::BOOL CQXVssVista::'
        log_lines "$dir/QXFramework.LOG" >"$dir/log.txt"
        for line in "${p}Start : Number of Writers: 2" "${p}Start : Writer: Écrivain des journaux" \
            "${p}Start : -> Add Component: \\System Files" \
            "${p}Start : -> Add Component: \\Logs\\Daily\\Données" \
            "${p}GetShadowVolume : Shadow Copy Volume: $DEVICE"; do
            grep -Fxq -- "$line" "$dir/log.txt" || fail "log has no line [$line]"
        done
    fi
}

# Start failing at a step that needs S_OK exactly, and at an asynchronous step whose status is
# negative; what the host sees afterwards.
case_native_start_fails() {
    prepare 32
    writers
    echo "force|IVssBackupComponents::SetBackupState|1" >>"$dir/scenario.txt"
    run_host get 'start,C:\,1' shadow,260 stop release
    local none
    if [[ $build == traced ]]; then none=0x10000101; else none=0; fi
    expect_outs "get object" "start$(res 0 1)" "shadow$(res 0 $none) buffer=untouched" "stop$(res 0 $none)" release
    expect_vss_count IVssBackupComponents::GatherWriterMetadata 0
    expect_vss_count IVssBackupComponents::BackupComplete 0

    writers
    echo "async|DoSnapshotSet|0x80042301" >>"$dir/scenario.txt"
    run_host get 'start,C:\,1' stop release
    expect_outs "get object" "start$(res 0 0x8000FFFF)" "stop$(res 0 $none)" release
    expect_vss_count IVssBackupComponents::DoSnapshotSet 1
    expect_vss_count IVssBackupComponents::GetSnapshotProperties 0
}

# GetShadowVolume into a page the host may only read: refused, nothing written, no crash.
case_native_readonly_buffer() {
    prepare 32
    writers
    run_host get 'start,C:\,1' shadowro,260 stop release
    expect_outs "get object" "start$(res 1 0)" "shadowro$(res 0 8) buffer=unchanged" "stop$(res 1 0)" release
    expect_vss_count IVssBackupComponents::GetSnapshotProperties 0
    expect_live "com=0${TAB}infos=0${TAB}properties=0"
}

# Release without Stop: the standalone build completes the backup; the traced one does not.
case_native_release() {
    prepare 32
    writers
    run_host get 'start,C:\,1' release
    expect_outs "get object" "start$(res 1 0)" release
    if [[ $build == standalone ]]; then
        expect_vss_count IVssBackupComponents::SetBackupSucceeded 3
        expect_vss_count IVssBackupComponents::BackupComplete 1
        expect_live "com=0${TAB}infos=0${TAB}properties=0"
    else
        expect_vss_count IVssBackupComponents::BackupComplete 0
    fi
}

# The full hand-shake with our 64-bit agent, which takes the snapshot through the 64-bit VSS, and
# redirection on again afterwards.
case_wow64_cycle() {
    prepare 64
    writers
    run_host get "exists,$NATIVE_AGENT" 'start,C:\,3' "exists,$NATIVE_AGENT" shadow,260 shadow,5 \
        'expose,X:\' stop "exists,$NATIVE_AGENT" release
    local expose
    if [[ $build == traced ]]; then expose="expose$(res 0 0x10000101)"; else expose="expose$(res 0 0)"; fi
    expect_outs "get object" "exists absent" "start$(res 1 0)" "exists absent" \
        "shadow$(res 1 0) device=$DEVICE" "shadow$(res 0 0x7A) device=" \
        "$expose" "stop$(res 1 0)" "exists absent" release
    # The agent's native sequence, the mode's type, every component, and the completion.
    expect_vss IVssBackupComponents::SetBackupState true true 3 false
    expect_vss IVssBackupComponents::AddToSnapshotSet 'C:\' "{00000000-0000-0000-0000-000000000000}" "<ptr>"
    expect_vss IVssBackupComponents::AddComponent "${W2[@]}" 2 'Logs\Daily' Données
    expect_vss_count IVssBackupComponents::AddComponent 3
    expect_vss_count IVssBackupComponents::SetBackupSucceeded 3
    expect_vss_count IVssBackupComponents::BackupComplete 1
    expect_vss_count IVssBackupComponents::AbortBackup 0
    expect_vss_count IVssBackupComponents::GetSnapshotProperties 1
    expect_agent_let_go
}

# A step fails in the agent: its code reaches the host, and the failed Start leaves no exchange
# for GetShadowVolume and Stop. The longest volume name and a negative mode reach VSS as the host
# gave them (the name whole, the mode a full backup); a longer name is refused before any agent.
case_wow64_agent_fails() {
    prepare 64
    writers
    echo "force|IVssBackupComponents::AddToSnapshotSet|0x8004230C" >>"$dir/scenario.txt"
    run_host get start,long259,-1 shadow,260 stop release
    expect_outs "get object" "start$(res 0 0x8004230C)" "shadow$(res 0 2) buffer=untouched" \
        "stop$(res 0 2)" release
    local volume
    volume=$(printf '\\\\?\\Volume{'; i=11; while ((i < 259)); do printf "\\x$(printf %x $((97 + i % 26)))"; i=$((i + 1)); done)
    expect_vss IVssBackupComponents::SetBackupState true true 1 false
    expect_vss IVssBackupComponents::AddToSnapshotSet "$volume" "{00000000-0000-0000-0000-000000000000}" "<ptr>"
    # The snapshot set was started: VSS is told the backup is abandoned, nothing is completed.
    expect_vss_count IVssBackupComponents::AbortBackup 1
    expect_vss_count IVssBackupComponents::DoSnapshotSet 0
    expect_vss_count IVssBackupComponents::BackupComplete 0
    expect_agent_let_go

    writers
    run_host get start,long300,1 stop release
    expect_outs "get object" "start$(res 0 0xCE)" "stop$(res 0 2)" release
    [[ -z $(vss_names) ]] || fail "VSS was asked for a volume Start refused: $(vss_names | head -3)"
}

# The host is killed before Stop: the agent sees its starter end, aborts the backup and releases
# everything instead of holding the shadow copy for ever.
case_wow64_host_killed() {
    prepare 64
    writers
    run_host get 'start,C:\,1' shadow,260 kill
    expect_outs "get object" "start$(res 1 0)" "shadow$(res 1 0) device=$DEVICE" kill
    expect_vss_count IVssBackupComponents::DoSnapshotSet 1
    expect_vss_count IVssBackupComponents::AbortBackup 1
    expect_vss_count IVssBackupComponents::SetBackupSucceeded 0
    expect_vss_count IVssBackupComponents::BackupComplete 0
    [[ $(vss_names | tail -1) == IVssBackupComponents::AbortBackup ]] ||
        fail "AbortBackup is not the agent's last VSS call: $(vss_names | tail -1)"
    expect_agent_let_go
}

# PALDRO.exe started by hand: the usage for a wrong start, the system's code at once for /start.
case_agent_by_hand() {
    prepare 64
    cp "$sdk/bin/$build/PALDRO.exe" "$prefix/drive_c/windows/system32/PALDRO.exe"
    # A 64-bit program started from the shell needs Wine's 64-bit loader (Debian keeps it apart).
    local loader=/usr/lib/wine/wine64
    [[ -x $loader ]] || loader=$(command -v wine64 || echo wine)
    local args rc started
    for args in "" "/?" "/stop" "/start"; do
        started=$SECONDS
        # shellcheck disable=SC2086
        (cd "$dir" && env WINEPREFIX="$prefix" WINEDEBUG=-all timeout 60 \
            "$loader" 'C:\windows\system32\PALDRO.exe' $args >"$dir/agent-out.txt" 2>/dev/null)
        rc=$?
        timeout 60 env WINEPREFIX="$prefix" wineserver -w
        echo "  PALDRO.exe $args: exit $rc, $(grep -c '' "$dir/agent-out.txt") line(s) printed"
        ((rc == 2)) || fail "PALDRO.exe $args exited with $rc, expected 2"
        if [[ $args == /start ]]; then
            grep -q Usage "$dir/agent-out.txt" && fail "PALDRO.exe /start printed its usage"
            ((SECONDS - started < 30)) || fail "PALDRO.exe /start took $((SECONDS - started)) s"
        else
            grep -q 'Usage: PALDRO.exe /start' "$dir/agent-out.txt" || fail "PALDRO.exe $args printed no usage"
        fi
    done
}

# No PALDRO.exe beside Quorel.dll nor in the native system directory: Start fails with the
# process creation's code, and leaves no exchange behind.
case_wow64_no_agent() {
    prepare 64 no-agent
    run_host get 'start,C:\,1' "exists,$NATIVE_AGENT" shadow,260 stop "exists,$NATIVE_AGENT" release
    expect_outs "get object" "start$(res 0 2)" "exists absent" "shadow$(res 0 2) buffer=untouched" \
        "stop$(res 0 2)" "exists absent" release
}

# An agent that ends without signalling: Start answers FALSE instead of waiting for ever.
case_wow64_silent_agent() {
    prepare 64 test-agent
    export QX_AGENT_MODE=silent
    local started=$SECONDS
    run_host get 'start,C:\,1' stop release
    grep -q "^start result=0" "$dir/host.txt" || fail "Start did not answer FALSE"
    expect_out "stop$(res 0 2)"
    expect_agent end "without signalling"
    ((SECONDS - started < 60)) || fail "Start took $((SECONDS - started)) s"
}

# The same operations from the g++ host and from the Visual C++-ABI host (clang in Visual C++
# mode, include/QXVss.h alone): both print the same lines and VSS receives the same calls. Then
# what only a Visual C++ host does: `delete p` through a table with a real virtual destructor.
case_vc_host() {
    prepare 32
    cp "$pieces/vc/vchost_$build.exe" "$dir/bin/vchost.exe"
    # both_hosts <ops...>: runs the g++ host, then the Visual C++ one; fails when they differ.
    both_hosts() {
        host=host.exe run_host "$@"
        cp "$dir/host.txt" "$dir/gxx.txt"
        vss_names >"$dir/gxx.names"
        host=vchost.exe run_host "$@"
        diff -u "$dir/gxx.txt" "$dir/host.txt" >"$dir/hosts.diff" ||
            { fail "the Visual C++ host printed what the g++ host did not:"; indent <"$dir/hosts.diff"; }
        diff -u "$dir/gxx.names" <(vss_names) >"$dir/hosts-vss.diff" ||
            { fail "VSS received other calls from the Visual C++ host:"; indent <"$dir/hosts-vss.diff"; }
    }

    writers
    both_hosts get reserved1 reserved2,7 'start,C:\,3' shadow,260 shadow,10 shadow,0 'expose,X:\' \
        stop stop release
    local none reserved
    if [[ $build == traced ]]; then
        none=0x10000101
        reserved=("reserved1$(res 1 0)" "reserved2$(res 1 0)")
    else
        none=0
        reserved=("reserved1 not in this build" "reserved2 not in this build")
    fi
    expect_outs "get object" "${reserved[@]}" "start$(res 1 0)" "shadow$(res 1 0) device=$DEVICE" \
        "shadow$(res 0 0x7A) device=" "shadow$(res 0 0x7A) buffer=untouched" \
        "expose$(res 1 0)" "stop$(res 1 0)" "stop$(res 0 $none)" release
    expect_vss IVssBackupComponents::SetBackupState true true 3 false
    expect_live "com=0${TAB}infos=0${TAB}properties=0"

    # Slot 0 with flags 1 ends the object as Release does: the standalone build completes its
    # backup first, the traced one completes nothing.
    writers
    both_hosts get 'start,C:\,1' delete
    expect_outs "get object" "start$(res 1 0)" delete
    if [[ $build == standalone ]]; then
        expect_vss_count IVssBackupComponents::BackupComplete 1
        expect_live "com=0${TAB}infos=0${TAB}properties=0"
    else
        expect_vss_count IVssBackupComponents::BackupComplete 0
    fi

    # The outcome code of a failing Start, read through the header.
    writers
    echo "force|IVssBackupComponents::SetBackupState|0x80042301" >>"$dir/scenario.txt"
    both_hosts get 'start,C:\,1' stop release
    expect_outs "get object" "start$(res 0 0x80042301)" "stop$(res 0 $none)" release
}

# The traced build's log on the real file APIs, across two runs of the host in one folder.
case_log() {
    prepare 64 no-agent
    mkdir -p "$dir/twin-cwd"
    : >"$dir/QX_LOG.INI"
    : >"$dir/twin-cwd/QX_LOG.INI"
    run_host message,2
    local message
    message=$(sed -n 's/^message //p' "$dir/host.txt" | sed 's/\\r\\n$//')
    [[ -n $message && $message != "(none"* ]] || fail "no US-English message for code 2"
    run_host get 'start,C:\,1' stop release
    install_agent
    writers
    run_host get 'start,D:\,3' shadow,260 stop release
    local log=$dir/QXFramework.LOG
    [[ -f $log ]] || { fail "no log file in the current directory"; return; }
    expect_log_shape "$log"
    local lines=$dir/log.txt
    iconv -f UTF-16LE -t UTF-8 "$log" | sed $'s/^\xef\xbb\xbf//; s/\r$//' >"$lines"
    sed 's/^/  log: /' "$lines"
    local p='QXWineHost.exe::Quorel::' start='BOOL CQXVssVista::Start : '
    local expected=(
        "${p}${start}ENTER BOOL CQXVssVista::Start(LPCTSTR pstrVolume=C:\\, int iBackupMode=1)"
        "${p}${start}SysWOW64"
        "${p}${start}CreateFileMapping"
        "${p}${start}MapViewOfFile"
        "${p}${start}ERROR : Cannot launch PALDRO.exe - 2 : $message"
        "${p}${start}Error: 2"
        "${p}${start}RETURNED 0"
        "${p}CQXVssVista::Stop : ENTER CQXVssVista::Stop()"
        "${p}CQXVssVista::Stop : SYSWOW64"
        "${p}CQXVssVista::Stop : Mapping not initialized"
        "${p}CQXVssVista::Stop : RETURNED 0"
        "-> 1 error(s), 0 warning(s)"
        "${p}${start}ENTER BOOL CQXVssVista::Start(LPCTSTR pstrVolume=D:\\, int iBackupMode=3)"
        "${p}${start}Return code of PALDRO.exe /start: 0"
        "${p}${start}RETURNED 1"
        "${p}BOOL CQXVssVista::GetShadowVolume : Shadow Copy Volume: $DEVICE"
    )
    local line
    for line in "${expected[@]}"; do
        grep -Fxq -- "$line" "$lines" || fail "log has no line [$line]"
    done
    local stamp='[0-3][0-9]/[01][0-9]/20[0-9][0-9] - [0-2][0-9]:[0-5][0-9]:[0-5][0-9]'
    [[ $(grep -c "^Quorel -> $stamp\$" "$lines") == 1 ]] || fail "no summary with errors for run 1"
    [[ $(grep -c "^-> $stamp\$" "$lines") == 1 ]] || fail "no summary without errors for run 2"
    # The system's message text ends with its own CR LF, which stands inside the record.
    grep -A1 -F -- "Cannot launch PALDRO.exe - 2 : $message" "$lines" | tail -1 | grep -q '^$' ||
        fail "the message's own line end is missing"
}

# Two hosts at once in one folder with one QX_LOG.INI, 200 native backups each (one on C:\, one
# on D:\): the log holds every record of every backup, each line whole and in one piece, and one
# byte-order mark, at its start. What one backup of each writes comes from a host at a time first
# (whose log the winsim twin writes alike).
case_log_two_hosts() {
    prepare 32
    writers
    local n=200
    run_host 'cycles,1,C:\'
    expect_outs "cycles 1 of 1 whole"
    run_host 'cycles,1,D:\'
    expect_outs "cycles 1 of 1 whole"
    local log=$dir/QXFramework.LOG
    [[ -f $log ]] || { fail "the single host wrote no log"; return; }
    log_lines "$log" >"$dir/one-each.txt"
    rm -f "$log"

    start_host c "cycles,$n,C:\\"
    start_host d "cycles,$n,D:\\"
    wait_hosts
    expect_host_outs c "cycles $n of $n whole"
    expect_host_outs d "cycles $n of $n whole"

    [[ -f $log ]] || { fail "no log"; return; }
    expect_log_shape "$log"
    # Each distinct line n times as often as in one backup of each: none lost, none garbled.
    counts() {  # <factor>: "<count times factor><TAB><line>" for each distinct line of the input
        sort | uniq -c | awk -v n="$1" '{ match($0, /^ *[0-9]+ /)
            print (substr($0, 1, RLENGTH) + 0) * n "\t" substr($0, RLENGTH + 1) }' | sort
    }
    counts "$n" <"$dir/one-each.txt" >"$dir/expected-counts.txt"
    log_lines "$log" | counts 1 >"$dir/counts.txt"
    local expected actual
    expected=$(($(grep -c '' "$dir/one-each.txt") * n))
    actual=$(log_lines "$log" | grep -c '')
    echo "  log: $actual lines from two hosts ($expected expected)"
    ((actual == expected)) || fail "the log has $actual lines, expected $expected"
    diff "$dir/expected-counts.txt" "$dir/counts.txt" >"$dir/counts.diff" ||
        { fail "lines lost, added or garbled (expected count, line):"; head -40 "$dir/counts.diff" | indent; }
}

# ---- One exchange at a time under WOW64 ---------------------------------------------------------

# Each volume's snapshot has a device name of its own, so that an answer shows whose it is.
volume_devices() {
    printf '%s\n' 'volume-device|C:\|\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy11' \
        'volume-device|D:\|\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy12' >>"$dir/scenario.txt"
}
DEVICE_C='\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy11'
DEVICE_D='\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy12'

# Two hosts at once, each with its volume. The exchange's objects are one exchange's at a time:
# the later Start waits until the earlier host's Stop and its agent's completion, then works.
# Each host gets its own snapshot's device name and completes its own backup, once; neither is
# handed the other's request or answer, and no backup is aborted.
case_wow64_two_hosts() {
    prepare 64
    writers
    volume_devices
    echo "delay|BackupComplete|2000" >>"$dir/scenario.txt"
    start_host c get 'start,C:\,1' wait,4000 shadow,260 stop release
    sleep 2
    start_host d get 'start,D:\,1' shadow,260 stop release
    wait_hosts
    expect_host_outs c "get object" "start$(res 1 0)" wait "shadow$(res 1 0) device=$DEVICE_C" \
        "stop$(res 1 0)" release
    expect_host_outs d "get object" "start$(res 1 0)" "shadow$(res 1 0) device=$DEVICE_D" \
        "stop$(res 1 0)" release
    local tag volume
    for tag in c d; do
        volume="${tag^^}:\\"
        [[ $(count_vss_of $tag IVssBackupComponents::BackupComplete) == 1 ]] ||
            fail "host $tag's backup was not completed once"
        [[ $(count_vss_of $tag IVssBackupComponents::AbortBackup) == 0 ]] || fail "host $tag's backup was aborted"
        [[ $(grep -c "^IVssBackupComponents::AddToSnapshotSet${TAB}" "$dir/vss-$tag.calls") == 1 ]] &&
            grep -Fq "IVssBackupComponents::AddToSnapshotSet${TAB}${volume}${TAB}" "$dir/vss-$tag.calls" ||
            fail "host $tag's agent took other than $volume"
    done
}

# A host that backs up two volumes calls Start right after Stop, while the first agent is still
# completing its backup (BackupComplete takes 3 s): the second Start waits for it and works.
case_wow64_start_after_stop() {
    prepare 64
    writers
    volume_devices
    echo "delay|BackupComplete|3000" >>"$dir/scenario.txt"
    run_host get 'start,C:\,1' stop 'start,D:\,1' shadow,260 stop release
    expect_outs "get object" "start$(res 1 0)" "stop$(res 1 0)" "start$(res 1 0)" \
        "shadow$(res 1 0) device=$DEVICE_D" "stop$(res 1 0)" release
    expect_vss_count IVssBackupComponents::DoSnapshotSet 2
    expect_vss_count IVssBackupComponents::BackupComplete 2
    expect_vss_count IVssBackupComponents::AbortBackup 0
    expect_agent_let_go
}

# Start twice before Stop. The traced build gives the first snapshot up: its agent aborts that
# backup (no writer is told "backed up") and the second one is completed by Stop. The standalone
# build keeps the first snapshot and starts nothing more.
case_wow64_start_twice() {
    prepare 64
    writers
    volume_devices
    run_host get 'start,C:\,1' 'start,D:\,1' shadow,260 stop release
    if [[ $build == traced ]]; then
        expect_outs "get object" "start$(res 1 0)" "start$(res 1 0)" "shadow$(res 1 0) device=$DEVICE_D" \
            "stop$(res 1 0)" release
        expect_vss_count IVssBackupComponents::DoSnapshotSet 2
        expect_vss_count IVssBackupComponents::AbortBackup 1
        expect_vss_count IVssBackupComponents::SetBackupSucceeded 3
        expect_vss_count IVssBackupComponents::BackupComplete 1
        # The first agent aborted before the second took its snapshot.
        local order
        order=$(vss_names | grep -E '::(AbortBackup|DoSnapshotSet)$' | sed 's/.*:://' | tr '\n' ' ')
        [[ $order == "DoSnapshotSet AbortBackup DoSnapshotSet " ]] ||
            fail "the first backup was not aborted before the second snapshot: $order"
    else
        expect_outs "get object" "start$(res 1 0)" "start$(res 1 0)" "shadow$(res 1 0) device=$DEVICE_C" \
            "stop$(res 1 0)" release
        expect_vss_count IVssBackupComponents::DoSnapshotSet 1
        expect_vss_count IVssBackupComponents::AbortBackup 0
        expect_vss_count IVssBackupComponents::BackupComplete 1
    fi
    expect_agent_let_go
}

# The agent killed after its answer: its snapshot went with it, so GetShadowVolume and Stop fail
# with its exit code instead of handing on the name of nothing and reporting a completed backup.
# (No twin: winsim's agent cannot be killed in the middle of its work as a real process is.)
case_wow64_agent_killed() {
    prepare 64
    writers
    local saved_twin=$twin
    twin=''
    run_host get 'start,C:\,1' killagent,9 shadow,260 stop release
    twin=$saved_twin
    expect_outs "get object" "start$(res 1 0)" "killagent ended=1" "shadow$(res 0 9) device=" \
        "stop$(res 0 9)" release
    expect_vss_count IVssBackupComponents::SetBackupSucceeded 0
    expect_vss_count IVssBackupComponents::BackupComplete 0
}

# PALDRO.exe beside Quorel.dll (as a host ships the SDK's folder) is the one started, with none
# in System32. (No twin: winsim's twin knows the agent in System32 only.)
case_wow64_agent_beside() {
    prepare 64 no-agent
    writers
    cp "$sdk/bin/$build/PALDRO.exe" "$dir/bin/"
    local saved_twin=$twin
    twin=''
    run_host get 'start,C:\,1' shadow,260 stop release
    twin=$saved_twin
    expect_outs "get object" "start$(res 1 0)" "shadow$(res 1 0) device=$DEVICE" "stop$(res 1 0)" release
    expect_vss_count IVssBackupComponents::BackupComplete 1
    expect_agent_let_go
}

# A PALDRO.exe in the host's current directory, none beside Quorel.dll nor in System32: it is
# never started (the platform's search would have found it, and it would run with the host's
# rights); Start fails as with no agent at all.
case_wow64_planted_agent() {
    prepare 64 no-agent
    writers
    cp "$pieces/x86_64/PALDRO.exe" "$dir/PALDRO.exe"
    run_host get 'start,C:\,1' stop release
    expect_outs "get object" "start$(res 0 2)" "stop$(res 0 2)" release
    [[ ! -s $dir/agent.txt ]] || fail "the PALDRO.exe of the current directory ran: $(head -3 "$dir/agent.txt")"
}

# Another process made the exchange's three objects first: Start touches nothing of theirs (no
# request written, no event reset or set), starts no agent, and after its minute of waiting fails
# with 170. (A prefix of its own: the minute would hold up every other case. No twin. The traced
# build only: the wait is the two builds' one code, and winsim's tests take both through it.)
case_wow64_squatter() {
    prefix_name=64squat
    prepare 64
    writers
    rm -f "$dir/squatting"
    start_host squat squat,72000
    wait_for_file "$dir/squatting" || { wait_hosts; return; }
    local saved_twin=$twin started=$SECONDS
    twin=''
    run_host get 'start,C:\,1' shadow,260 stop release
    twin=$saved_twin
    wait_hosts
    expect_outs "get object" "start$(res 0 0xAA)" "shadow$(res 0 2) buffer=untouched" \
        "stop$(res 0 2)" release
    [[ -z $(vss_names) ]] || fail "an agent was started: $(vss_names | head -3)"
    ((SECONDS - started >= 55)) || fail "Start gave up after $((SECONDS - started)) s"
    expect_host_outs squat "squat made=3 mode=77 volume= finish=00000000 requester=0 dll-event=set agent-event=clear"
}

# ---- Dispatch ------------------------------------------------------------------------------

if ! declare -F "case_$name" >/dev/null; then
    echo "unknown case $name"
    exit 2
fi
for f in "$sdk/bin/$build/Quorel.dll" "$kit" "$pieces/i686/host_$build.exe" "$work/prefix32/system.reg"; do
    [[ -f $f ]] || { echo "missing $f (did the fixtures run?)"; exit 1; }
done
"case_$name"
if ((failures)); then
    echo "$build.$name: $failures check(s) failed (files in $dir)"
    exit 1
fi
echo "$build.$name: passed"
