#!/bin/sh
# Sample custom script: records where in the run it was started and what the engine told it.
root="${TOLVAR_MACHINE_ROOT:-$HOME/.tolvar/machine}"
mkdir -p "$root/ProgramData"
printf '%s action=%s version=%s package=%s size=%s extra=%s\n' "$1" "$STRATOCK_ACTION" \
  "$STRATOCK_GLOBAL_VERSION" "$STRATOCK_PACKAGE_DIR" "$STRATOCK_ESTIMATED_SIZE" "$SUITE_SCRIPT" \
  >> "$root/ProgramData/tolvar-suite-scripts.journal"
