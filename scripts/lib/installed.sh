# Shared by scripts/check-install and scripts/check-cups (sourced): a staged install of a
# build tree, with the build tree out of the way while the installed files run.

# stage_install BUILD ROOT: installs BUILD under ROOT (DESTDIR) for the prefix it was
# configured with, and sets prefix and backend_dir (both without ROOT).
stage_install() {
  local build=$1 root=$2
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
  backend_dir=$(sed -n 's/^TAVMUX_CUPS_BACKEND_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
  case $backend_dir in /*) ;; *) backend_dir=$prefix/$backend_dir ;; esac
  DESTDIR=$root cmake --install "$build" >/dev/null
  # Every user must reach the installed files, as under a real prefix.
  chmod 0755 "$root"
}

# hide_build_tree BUILD: moves BUILD away, so nothing installed can lean on it;
# restore_build_tree (call it from the script's EXIT trap) moves it back.
hidden_build="" hidden_away=""
hide_build_tree() {
  hidden_build=$(cd "$1" && pwd)
  hidden_away=$(dirname "$hidden_build")/.$(basename "$hidden_build").hidden-$$
  mv "$hidden_build" "$hidden_away"
}
restore_build_tree() {
  if [ -n "$hidden_away" ] && [ -d "$hidden_away" ]; then mv "$hidden_away" "$hidden_build"; fi
}

# wait_for_line FILE TEXT [SECONDS]: waits until FILE has a line starting with TEXT.
wait_for_line() {
  local file=$1 text=$2 seconds=${3:-10}
  for _ in $(seq $((seconds * 20))); do
    grep -q "^$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no line \"$text\" in $file after ${seconds} s:" >&2
  cat "$file" >&2
  return 1
}
