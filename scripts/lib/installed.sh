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

# A command line prefix that runs a program as lp (its groups too), with nothing of the
# caller's environment, as the scheduler's children run.
as_lp=(setpriv --reuid=lp --regid=lp --init-groups env -i PATH=/usr/bin:/bin)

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

# start_private_cupsd DIR BACKEND_DIR [LINE...]: a scheduler of its own in DIR (directories,
# configuration, socket DIR/cups.sock; never the machine's) that runs the backends in
# BACKEND_DIR, the 0755 ones as lp, with the LINEs added to its cups-files.conf. client runs a
# CUPS client program against it; stop_private_cupsd ends it.
cupsd_pid="" cupsd_socket=""
start_private_cupsd() {
  local cups=$1 backends=$2
  shift 2
  mkdir -p "$cups"/{spool,cache,state,log,serverbin}
  install -d -o root -g lp -m 1770 "$cups/spool/tmp"  # as Debian's /var/spool/cups/tmp
  ln -s /usr/lib/cups/daemon "$cups/serverbin/daemon"
  ln -s "$backends" "$cups/serverbin/backend"
  printf '%s\n' "Listen $cups/cups.sock" "LogLevel debug" "MaxLogSize 0" "Browsing No" \
    "WebInterface No" "DefaultAuthType None" "<Location />" "  Order allow,deny" "  Allow all" \
    "</Location>" "<Policy default>" "  <Limit All>" "    Order deny,allow" "  </Limit>" \
    "</Policy>" >"$cups/cupsd.conf"
  # TempDir, writable by lp, is the HOME the scheduler gives its children: the peripheral
  # database of lp lands there.
  printf '%s\n' "User lp" "Group lp" "ServerRoot $cups" "ServerBin $cups/serverbin" \
    "DataDir /usr/share/cups" "RequestRoot $cups/spool" "CacheDir $cups/cache" \
    "StateDir $cups/state" "TempDir $cups/spool/tmp" "ErrorLog $cups/log/error_log" \
    "AccessLog $cups/log/access_log" "PageLog $cups/log/page_log" "FileDevice No" "$@" \
    >"$cups/cups-files.conf"
  /usr/sbin/cupsd -f -c "$cups/cupsd.conf" -s "$cups/cups-files.conf" 2>"$cups/cupsd.err" &
  cupsd_pid=$!
  cupsd_socket=$cups/cups.sock
  for _ in $(seq 200); do
    [ -S "$cupsd_socket" ] && return 0
    sleep 0.05
  done
  echo "cupsd did not start: $(/usr/sbin/cupsd -t -c "$cups/cupsd.conf" -s "$cups/cups-files.conf" 2>&1)" \
    "$(cat "$cups/cupsd.err" "$cups/log/error_log" 2>/dev/null)" >&2
  return 1
}
client() { "$1" -h "$cupsd_socket" "${@:2}"; }
stop_private_cupsd() {
  if [ -n "$cupsd_pid" ]; then
    kill "$cupsd_pid" 2>/dev/null || true
    wait "$cupsd_pid" 2>/dev/null || true
    cupsd_pid=""
  fi
}
