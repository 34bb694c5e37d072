# Shell pieces for running a local push platform on loopback: a throwaway CA, a mosquitto
# broker (TLS only, password file, ACL) and the platform emulator quorvane-platform, each on a
# free port. Sourced by scripts/demo and scripts/dev-platform (bash, set -euo pipefail);
# scripts/try-brokers uses its process and port helpers only.
#
# The sourcing script sets before use:
#   root, build   project and build directories
#   work          a private temporary directory (removed by the script at exit)
#   app_key       the app the platform serves
#   script_name   prefix of error messages
# and gets, as the functions run:
#   pids          processes started, in start order (stop_started stops them all)
#   app_secret, platform_password, ca, mqtt_port, broker_pid, platform_url, platform_pid

pids=()

say() { printf '\n==> %s\n' "$*"; }
fail() { echo "$script_name: $*" >&2; exit 1; }
random_text() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }

# Stops one process: SIGTERM, up to 5 s, then SIGKILL; reaps it.
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Stops every process in pids, the last started first.
stop_started() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
  pids=()
}

# Removes one PID from pids (after it was stopped or reaped).
forget_pid() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]+"${keep[@]}"}")
}

# Prints the last lines of every non-empty log in $work, but the configure log.
show_logs() {
  local f
  for f in "$work"/*.log; do
    [ -s "$f" ] && [ "$(basename "$f")" != configure.log ] || continue
    printf '\n--- last lines of %s\n' "$(basename "$f")"
    tail -n 20 "$f"
  done
}

# A loopback port nothing listens on (a connection to it is refused).
free_port() {
  local i p first=32768 span
  # Below the kernel's ephemeral range: a port there may be the source port of some
  # outgoing connection, which refuses a connect (so it looks free) but cannot be listened on.
  read -r first _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || first=32768
  span=$((first - 20000))
  [ "$span" -ge 1000 ] || span=40000
  for ((i = 0; i < 100; i++)); do
    p=$((20000 + RANDOM % span))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  fail "no free loopback port found"
}

# Waits up to $2 seconds until a TCP connection to 127.0.0.1:$1 succeeds, while PID $3 lives.
wait_for_port() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$3" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to $3 seconds until file $1 has a line matching the extended regex $2, while PID
# $4 lives (or has just written it).
wait_for_line() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$4" 2>/dev/null || { grep -Eq -- "$2" "$1" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

# Installs what is missing and builds the given targets in $build.
build_targets() {
  say "Installing missing packages (scripts/install-deps)"
  "$root/scripts/install-deps"
  say "Building $* in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "configuring failed"; }
  cmake --build "$build" -j "$(nproc)" --target "$@"
}

# A throwaway CA and a certificate for 127.0.0.1 in $work/pki; sets ca.
make_pki() {
  say "Making a throwaway CA and a certificate for 127.0.0.1 in $work/pki"
  "$root/scripts/gen-certs" "$work/pki" || fail "making the certificates failed"
  ca=$work/pki/ca.pem
}

# Writes the broker's password file, ACL and configuration for a free port and starts it;
# sets app_secret (unless already set), platform_password and mqtt_port.
start_broker() {
  say "Starting mosquitto: TLS only, password file, ACL limiting $app_key to /$app_key/#"
  [ -n "${app_secret:-}" ] || app_secret=$(random_text)
  platform_password=$(random_text)
  mkdir -p "$work/mqtt"
  : >"$work/mqtt/passwd"
  mosquitto_passwd -b "$work/mqtt/passwd" "$app_key" "$app_secret"
  mosquitto_passwd -b "$work/mqtt/passwd" quorvane-platform "$platform_password"
  cat >"$work/mqtt/acl" <<ACL
# The app's clients may only receive on their own topics; the platform may only publish there.
user $app_key
topic read /$app_key/#
user quorvane-platform
topic write /$app_key/#
ACL
  mqtt_port=$(free_port)
  {
    echo "per_listener_settings false"
    echo "allow_anonymous false"
    echo "password_file $work/mqtt/passwd"
    echo "acl_file $work/mqtt/acl"
    # Sessions and queued messages survive a restart of the broker.
    echo "persistence true"
    echo "persistence_location $work/mqtt/"
    echo "log_dest stdout"
    # Started as root, mosquitto would otherwise switch to user "mosquitto", which cannot
    # read this private directory.
    [ "$(id -u)" -eq 0 ] && echo "user root"
    echo "listener $mqtt_port 127.0.0.1"
    echo "cafile $ca"
    echo "certfile $work/pki/server.pem"
    echo "keyfile $work/pki/server.key"
  } >"$work/mqtt/mosquitto.conf"
  run_broker
}

# Starts mosquitto with the configuration start_broker wrote; sets broker_pid.
run_broker() {
  mosquitto -c "$work/mqtt/mosquitto.conf" >>"$work/mosquitto.log" 2>&1 &
  broker_pid=$!
  pids+=("$broker_pid")
  wait_for_port "$mqtt_port" 10 "$broker_pid" || fail "mosquitto did not start on port $mqtt_port"
  echo "mosquitto (PID $broker_pid) listens on ssl://127.0.0.1:$mqtt_port"
}

# Stops the broker; run_broker starts it again on the same port, with its saved state.
stop_broker() {
  echo "stopping mosquitto (PID $broker_pid)"
  stop_pid "$broker_pid"
  forget_pid "$broker_pid"
}

# Starts the platform emulator on a free port for $app_key; sets platform_url, platform_pid.
start_platform() {
  say "Starting quorvane-platform (app $app_key, broker ssl://127.0.0.1:$mqtt_port)"
  local i
  "$build/tools/quorvane-platform" --port 0 --port-file "$work/platform.port" \
    --cert "$work/pki/server.pem" --key "$work/pki/server.key" \
    --app "$app_key:$app_secret" --broker-uri "ssl://127.0.0.1:$mqtt_port" \
    --broker-user quorvane-platform --broker-password "$platform_password" --broker-ca "$ca" \
    >"$work/platform.log" 2>&1 &
  platform_pid=$!
  pids+=("$platform_pid")
  for ((i = 0; i < 100; i++)); do
    [ -s "$work/platform.port" ] && break
    kill -0 "$platform_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$work/platform.port" ] || fail "quorvane-platform did not start"
  platform_url=https://127.0.0.1:$(cat "$work/platform.port")
  echo "quorvane-platform (PID $platform_pid) serves $platform_url"
}
