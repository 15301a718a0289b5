#!/usr/bin/env bash
# Fails when a file under src/ (or the folder given) includes a layer above its own, or a
# Linux or GTK implementation header from outside its folder and src/app. One line per fault.
#   scripts/check_layers.sh [ROOT]       ROOT defaults to the repository's src
#   scripts/check_layers.sh --self-test  runs the checker over a table of planted trees
set -euo pipefail
exec python3 "$(dirname "$0")/check_layers.py" "$@"
