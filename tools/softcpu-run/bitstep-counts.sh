#!/usr/bin/env bash
# Prints, as a markdown table, the instructions each shift routine executes
# on the soft-processor model for a few representative inputs, per build.
# Usage: tools/softcpu-run/bitstep-counts.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build=${1:-build}
run=$build/bin/softcpu-run
images=$build/softcpu-images
for f in "$run" "$images/bitstep.elf" "$images/bitstep_wsll.elf" "$images/bitstep_wsll1.elf"; do
  [[ -e $f ]] || { echo "bitstep-counts: $f is missing; build first" >&2; exit 1; }
done

calls=(
  "lshift 0x89ABCDEF 1"
  "lshift 0x89ABCDEF 31"
  "div_rshift 1000 7"
  "div_rshift 0xFFFFFFFF 3"
  "div_rshift 0xFFFFFFFF 0x80000000"
  "lrshift 0x89ABCDEF 1"
  "lrshift 0x89ABCDEF 16"
  "lrshift 0x89ABCDEF 31"
  "arshift 0x76543210 16"
  "arshift -0x76543210 16"
  "arshift -0x76543210 1"
  "arshift -1 31"
)

# field IMAGE FLAGS ROUTINE ARGS... NAME: the value softcpu-run prints on
# its NAME line ("result" or "instructions"); a fault stops the script.
field() {
  local image=$1 flags=$2 routine=$3 out
  shift 3
  out=$("$run" $flags "$image" "$routine" "${@:1:$#-1}") || {
    echo "bitstep-counts: $routine(${*:1:$#-1}) faulted on $image" >&2; exit 1; }
  awk -v name="${!#}" '$1 == name { print $2 }' <<<"$out"
}

echo "| call | result | bitstep | bitstep_wsll | bitstep_wsll1 |"
echo "|---|---|---:|---:|---:|"
for c in "${calls[@]}"; do
  read -r routine a b <<<"$c"
  want=$(field "$images/bitstep.elf" "" "$routine" "$a" "$b" result)
  counts=()
  for s in "" _wsll _wsll1; do
    flags=; [[ $s == _wsll ]] && flags=--allow-sll2
    got=$(field "$images/bitstep$s.elf" "$flags" "$routine$s" "$a" "$b" result)
    [[ $got == "$want" ]] || { echo "bitstep-counts: $routine$s($a, $b) = $got, plain gives $want" >&2; exit 1; }
    counts+=("$(field "$images/bitstep$s.elf" "$flags" "$routine$s" "$a" "$b" instructions)")
  done
  printf '| `%s(%s, %s)` | %s | %s | %s | %s |\n' "$routine" "$a" "$b" "$want" "${counts[@]}"
done
