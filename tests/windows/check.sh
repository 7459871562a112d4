#!/usr/bin/env bash
# Runs the Windows engine under Wine and checks what a GUI user relies on:
# the network loaded through the Windows file mapping (from the working
# directory and from beside the program), the reports of a missing or broken
# network, the perft bench over bench.csv, and a protocol session (uci,
# isready, setoption, position, go depth / movetime / infinite, stop, go
# perft, b, quit) with the replies it must give.
#
#   tests/windows/check.sh BUILD_DIR [LINUX_BINARY]
#
# BUILD_DIR holds velmora.exe, bench.csv and the network, as the Windows
# build leaves them. With LINUX_BINARY (the Linux build's velmora), the static
# evaluations printed by "b" must be the same on both systems, which shows
# that the mapped network's weights were read exactly.
#
# Every wait for a line has a deadline and every engine runs under `timeout`,
# so the script cannot hang; any missing or wrong line ends it with status 1
# and the session's transcript.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [LINUX_BINARY]" >&2
    exit 2
fi
BUILD_DIR=$(cd "$1" && pwd)
LINUX_BINARY=${2:+$(cd "$(dirname "$2")" && pwd)/$(basename "$2")}
EXE="$BUILD_DIR/velmora.exe"
NETWORK=nn-eba324f53044.nnue
NETWORK_SIZE=21022697

WINE=$(command -v wine || command -v wine64 || true)
[ -n "$WINE" ] || [ ! -x /usr/lib/wine/wine64 ] || WINE=/usr/lib/wine/wine64
[ -n "$WINE" ] || { echo "FAIL: no wine found (Debian packages wine and wine64)" >&2; exit 1; }
for f in "$EXE" "$BUILD_DIR/bench.csv" "$BUILD_DIR/$NETWORK"; do
    [ -f "$f" ] || { echo "FAIL: $f is missing" >&2; exit 1; }
done

export WINEDEBUG=-all
# A prefix of its own, so that a user's ~/.wine is left alone; no Mono or
# Gecko, which a console program does not need.
export WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/velmora-wine}
export WINEDLLOVERRIDES="mscoree=;mshtml="

SCRATCH=$(mktemp -d)
TRANSCRIPT="$SCRATCH/transcript"
ENGINE_PID=""
cleanup() {
    if [ -n "$ENGINE_PID" ]; then kill "$ENGINE_PID" 2>/dev/null || true; fi
    rm -rf "$SCRATCH"
}
trap cleanup EXIT

fail() {
    trap - ERR
    echo "FAIL: $*" >&2
    if [ -s "$TRANSCRIPT" ]; then
        echo "---- session transcript (> sent, < received) ----" >&2
        tail -n 60 "$TRANSCRIPT" >&2
    fi
    exit 1
}
# Any other command that fails ends the script with a message too.
set -E
trap 'fail "line $LINENO: \"$BASH_COMMAND\" failed with status $?"' ERR

# Starts `wine velmora.exe` in directory $1 from the program file $2, its
# standard input and output on the coprocess ENGINE; the whole session may
# take at most $3 seconds.
start_engine() {
    : >"$TRANSCRIPT"
    coproc ENGINE { cd "$1" && exec timeout -k 10 "$3" "$WINE" "$2" 2>&1; }
    ENGINE_PID=$ENGINE_PID
}

send() {
    echo "> $1" >>"$TRANSCRIPT"
    printf '%s\n' "$1" >&"${ENGINE[1]}" || fail "the engine no longer reads its input (sending '$1')"
}

# Reads lines until one matches the extended regular expression $1, for at
# most $2 seconds; the line is left in LINE. A line matching $3 (when given)
# before it fails the check.
expect() {
    local pattern=$1 seconds=$2 forbidden=${3:-} deadline=$((SECONDS + $2))
    while :; do
        local left=$((deadline - SECONDS))
        [ "$left" -gt 0 ] || fail "no line matching /$pattern/ within ${seconds} s"
        if ! IFS= read -r -t "$left" LINE <&"${ENGINE[0]}"; then
            fail "no line matching /$pattern/ within ${seconds} s (the engine's output ended or timed out)"
        fi
        LINE=${LINE%$'\r'}
        echo "< $LINE" >>"$TRANSCRIPT"
        if [ -n "$forbidden" ] && [[ $LINE =~ $forbidden ]]; then
            fail "unexpected line '$LINE' while waiting for /$pattern/"
        fi
        if [[ $LINE =~ $pattern ]]; then return 0; fi
    done
}

# Sends "quit" and waits for the engine to end with status 0.
quit_engine() {
    local pid=$ENGINE_PID
    send quit
    local deadline=$((SECONDS + 60))
    while kill -0 "$pid" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "the engine did not end within 60 s of quit"
        sleep 0.2
    done
    local status=0
    wait "$pid" || status=$?
    ENGINE_PID=""
    [ "$status" -eq 0 ] || fail "the engine ended with status $status after quit"
}

# The static evaluation "b" prints for position command $2 (without the
# word "position") of the Linux binary $1.
linux_eval() {
    printf 'position %s\nb\nquit\n' "$2" | (cd "$BUILD_DIR" && timeout 300 "$1") | sed -n 's/^Eval: //p'
}

BESTMOVE='^bestmove [a-h][1-8][a-h][1-8][nbrq]?( ponder [a-h][1-8][a-h][1-8][nbrq]?)?$'
KIWIPETE='r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1'

echo "Wine: $("$WINE" --version 2>/dev/null || echo unknown), prefix $WINEPREFIX"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "creating the Wine prefix (once)"
    timeout 600 "$WINE" wineboot --init >/dev/null 2>&1 || fail "wineboot could not create $WINEPREFIX"
fi

# ---- 1. The build directory as a GUI would use it ---------------------------
echo "session 1: network in the working directory, protocol, perft, bench"
start_engine "$BUILD_DIR" "$EXE" 900
expect '^NNUE loaded !$' 180 '^NNUE file not found!$'
expect '^info string built for avx2$' 10
send uci
expect '^id name Velmora' 60
expect '^option name Hash type spin' 10
expect '^option name Threads type spin' 10
expect '^uciok$' 10
send isready
expect '^readyok$' 60 '^info string'

for cmd in "startpos moves e2e4 e7e5" "fen $KIWIPETE"; do
    send "position $cmd"
    send b
    expect '^Eval: -?[0-9]+$' 60
    eval_windows=${LINE#Eval: }
    if [ -n "$LINUX_BINARY" ]; then
        eval_linux=$(linux_eval "$LINUX_BINARY" "$cmd") || fail "$LINUX_BINARY gave no evaluation of '$cmd'"
        [ "$eval_windows" = "$eval_linux" ] ||
            fail "evaluation of '$cmd': $eval_windows under Wine, '$eval_linux' on Linux"
    fi
    expect '^Fen string: ' 10
done

send "position startpos moves e2e4 e7e5"
send "go depth 6"
expect '^info depth 6 .* pv [a-h]' 300 '^bestmove'
expect "$BESTMOVE" 60

send "setoption name Hash value 256"
send "setoption name Threads value 2"
send isready
expect '^readyok$' 120 '^info string'

send "position fen $KIWIPETE"
send "go movetime 1000"
start=$SECONDS
expect '^info depth [0-9]+ ' 120 '^bestmove'
expect "$BESTMOVE" 120
echo "  go movetime 1000: bestmove after $((SECONDS - start)) s"

send "position startpos"
send "go infinite"
expect '^info depth [0-9]+ ' 120 '^bestmove'
sleep 1
send stop
expect "$BESTMOVE" 60

send "go perft 4"
expect '^[[:space:]]*Total Nodes:[[:space:]]+197281$' 300

send bench
passed=0
while [ $passed -lt "$(grep -c , "$BUILD_DIR/bench.csv")" ]; do
    expect '^[[:space:]]*Perft Test: .* Passed in ' 600 'Failed in |^Skipped line|^Error'
    passed=$((passed + 1))
done
echo "  bench: $passed positions passed"
quit_engine

# ---- 2. A GUI that starts the engine in another folder ----------------------
echo "session 2: network beside the program, working directory elsewhere"
mkdir -p "$SCRATCH/program" "$SCRATCH/elsewhere"
cp "$EXE" "$BUILD_DIR/$NETWORK" "$SCRATCH/program/"
start_engine "$SCRATCH/elsewhere" "$SCRATCH/program/velmora.exe" 300
expect '^NNUE loaded !$' 180 '^NNUE file not found!$'
expect '^info string built for avx2$' 10
send isready
expect '^readyok$' 60 '^info string'
quit_engine

# ---- 3. A broken and a missing network ---------------------------------------
echo "session 3: a network file of the wrong size"
mkdir -p "$SCRATCH/lone" "$SCRATCH/broken" "$SCRATCH/empty"
cp "$EXE" "$SCRATCH/lone/"
printf 'short' >"$SCRATCH/broken/$NETWORK"
start_engine "$SCRATCH/broken" "$SCRATCH/lone/velmora.exe" 300
expect '^NNUE file not found!$' 180 '^NNUE loaded !$'
expect '^info string built for avx2$' 10
send isready
expect "^info string network file .*$NETWORK has the wrong size: 5 bytes, expected $NETWORK_SIZE$" 60 '^readyok$'
expect '^readyok$' 60
send "go depth 1"
expect "$BESTMOVE" 60
quit_engine

echo "session 4: no network file"
start_engine "$SCRATCH/empty" "$SCRATCH/lone/velmora.exe" 300
expect '^NNUE file not found!$' 180 '^NNUE loaded !$'
expect '^info string built for avx2$' 10
send isready
expect "^info string network file missing: tried .*$NETWORK and .*$NETWORK$" 60 '^readyok$'
expect '^readyok$' 60
quit_engine

echo "Windows checks passed"
