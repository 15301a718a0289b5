#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/ or cmake/ is not formatted as .clang-format says,
# and lists those files. Checks the files git knows of (tracked, and new ones not ignored).
# clang-format comes from scripts/install-deps.sh; this script installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1; then
  echo "check_format: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
if [ ! -f .clang-format ]; then
  echo "check_format: no .clang-format at the repository root" >&2
  exit 2
fi

files=()
while IFS= read -r f; do
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files --cached --others --exclude-standard -- \
  'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'cmake/*.cpp' 'cmake/*.h' | sort -u)

[ ${#files[@]} -gt 0 ] || exit 0

# One clang-format run over all files; each line it would change is reported as
# "file:line:column: error: ... [-Wclang-format-violations]".
status=0
report=$(clang-format --style=file --dry-run --Werror "${files[@]}" 2>&1) || status=$?
unformatted=$(grep -F -- '[-Wclang-format-violations]' <<<"$report" | cut -d: -f1 | sort -u || true)

if [ -n "$unformatted" ]; then
  echo "$unformatted"
  echo "check_format: $(wc -l <<<"$unformatted") file(s) not formatted; run: clang-format -i <file>..." >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "$report" >&2
  echo "check_format: clang-format failed" >&2
  exit 2
fi
