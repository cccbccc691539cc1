#!/usr/bin/env bash
# Checks the layout (.clang-format) and the naming rule (.clang-tidy) of
# every C and C++ file the project tracks. Usage: check-style.sh BUILD_DIR,
# where BUILD_DIR was configured with CMAKE_EXPORT_COMPILE_COMMANDS=ON (the
# naming check needs the compiler's view of each file). Prints each place
# that breaks a rule and exits 1 when there is any; changes nothing. To
# mend the layout: clang-format -i FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-style.sh BUILD_DIR}
if [[ ! -f $build/compile_commands.json ]]; then
  echo "check-style: $build/compile_commands.json is missing: configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" >&2
  exit 2
fi

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
status=0

echo "check-style: layout of ${#sources[@]} files"
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "check-style: the layout differs from .clang-format in the files above (clang-format -i FILE mends it)" >&2
  status=1
fi

# Every file the build compiles; headers through the files that include them.
dirs='allocator|bench|da2vidu|lib|monitor|simfeed|softcpu|tests|tools|wireform'
# clang-tidy reads the compiler's commands; flags only GCC knows are left out.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
sed -E 's/ -fno-(crossjumping|gcse)//g' "$build/compile_commands.json" >"$db/compile_commands.json"
echo "check-style: naming rule"
if ! run-clang-tidy -quiet -p "$db" -j "$(nproc)" "$PWD/($dirs)/" >"$build/check-style-naming.log" 2>&1; then
  sed "s/\x1b\[[0-9;]*m//g" "$build/check-style-naming.log" | grep -E "error:|warning:" | sort -u >&2 || cat "$build/check-style-naming.log" >&2
  echo "check-style: names above break the rule of README.md (Names); names that other builds link against are listed in .clang-tidy" >&2
  status=1
fi
exit $status
