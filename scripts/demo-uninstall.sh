# The uninstall end of the main job. scripts/demo sources this file once the suite is
# installed and updated, then calls
#
#   demo_uninstall || status=$?
#
# with its own variables set: owner, setup, reg, machine_tool, url and TOLVAR_MACHINE_ROOT (and
# its run_owner function, when it has one). It uninstalls the suite through the owner tool,
# shows the end of the run's log, then the machine: no suite keys, no uninstall entry, no
# updater service, no shortcuts into `latest`, no series, no `latest`, no sources; the fonts and
# the prerequisite stay. It returns tolvar-owner's exit code, or 1 when the machine is not
# clean.

demo_uninstall() {
  local root=$TOLVAR_MACHINE_ROOT
  local product="$root/Program Files/Tolvar"
  local status=0 clean=0

  echo "== uninstall: tolvar-owner -- tolvar-setup --uninstall --url $url"
  if declare -F run_owner >/dev/null; then
    run_owner --uninstall --url "$url" --datetime uninstall || status=$?
  else
    "$owner" -- "$setup" --uninstall --url "$url" --datetime uninstall || status=$?
  fi
  echo "(tolvar-owner exit code $status)"

  echo "-- the run's log: Install uninstall.log (last lines)"
  tail -n 6 "$root/ProgramData/Norvane/Uninstallations/Install uninstall.log"

  echo "== the machine after the uninstall"
  "$machine_tool" status
  # A key that is gone answers with reg's own error.
  local key
  for key in 'HKLM\SOFTWARE\Norvane\Tolvar Stratock' \
             'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Tolvar Stratock' \
             'HKLM\SYSTEM\CurrentControlSet\Services\TolvarUpdaterService'; do
    echo "-- $key"
    if "$reg" query "$key" 2>&1; then clean=1; fi
  done

  echo "-- shortcuts on the common desktop and in the common start menu"
  local links
  links=$(find "$root/Users/Public/Desktop" "$root/ProgramData/Microsoft/Windows/Start Menu" \
               -name '*.lnk' 2>/dev/null)
  if [ -n "$links" ]; then echo "$links"; clean=1; else echo "(none)"; fi

  echo "-- the product folder"
  (cd "$product" && find . -mindepth 1 | sort)
  local left
  for left in "$product/latest" "$product/stratock/source" "$product"/S[0-9]* "$product"/S-*; do
    if [ -e "$left" ] || [ -L "$left" ]; then echo "still there: $left"; clean=1; fi
  done

  echo "-- what stays: the fonts and the prerequisite"
  ls "$root/Windows/Fonts"
  "$reg" query 'HKLM\SOFTWARE\Microsoft\VisualStudio\14.0\VC\Runtimes\x64' 2>&1 || true

  if [ "$clean" -ne 0 ]; then
    echo "== the machine is not clean"
    [ "$status" -ne 0 ] || status=1
  else
    echo "== the machine is clean"
  fi
  return "$status"
}
