#!/usr/bin/env bash
# A throwaway RabbitMQ broker with its AMQP 1.0 plugin, in a folder of its
# own, on 127.0.0.1 only (its Erlang port mapper too).
#   rabbitmq.sh start DIR PORT [TLS_PORT]
#                                start (DIR/mnesia kept: a restart keeps durable queues),
#                                wait until it takes AMQP 1.0 connections; with TLS_PORT
#                                also amqps there, its certificate for 127.0.0.1 and
#                                localhost signed by a throwaway CA (DIR/tls/ca.pem)
#   rabbitmq.sh stop DIR         end the broker and its port mapper
#   rabbitmq.sh kill DIR         SIGKILL the broker, as a crash would (the port mapper stays)
#   rabbitmq.sh stall DIR        SIGSTOP the broker: connections are taken, nothing answers
#   rabbitmq.sh resume DIR       SIGCONT after stall
# Exit 77 when rabbitmq-server is not installed. User guest/guest.
set -euo pipefail
cmd=${1:?usage: rabbitmq.sh start DIR PORT | stop DIR | kill DIR | stall DIR | resume DIR}
dir=${2:?folder missing}
bin=/usr/lib/rabbitmq/bin
[ -x "$bin/rabbitmq-server" ] || { echo "rabbitmq.sh: RabbitMQ is not installed (Debian package rabbitmq-server)" >&2; exit 77; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# The broker runs in a process group of its own (its leader's id in
# DIR/group); the Erlang port mapper detaches from it and is found by the
# port it listens on. Each is ended by its own process id.
group_pids() {
  local g
  g=$(cat "$dir/group" 2>/dev/null) || return 0
  ps -o pid= -g "$g" 2>/dev/null || true
}
epmd_pid() {
  local port
  port=$(cut -d' ' -f1 "$dir/ports" 2>/dev/null) || return 0
  [ -n "$port" ] || return 0
  ss -ltnpH "sport = :$port" 2>/dev/null | sed -n 's/.*"epmd",pid=\([0-9]*\).*/\1/p' | head -1
}
# The Erlang VM: the pid file's, else the one in the broker's group.
broker_pid() {
  if [ -s "$dir/pid" ]; then cat "$dir/pid"; return 0; fi
  local p
  for p in $(group_pids); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = beam.smp ] && { echo "$p"; return 0; }
  done
  return 1
}

# A CA and the broker's certificate, made once per folder: EC keys, so
# that making them costs nothing.
make_tls() {
  local t=$dir/tls
  [ -s "$t/server.pem" ] && return 0
  mkdir -p "$t"
  (
    cd "$t"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj /CN=cabletest-test-ca -keyout ca.key -out ca.pem
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj /CN=127.0.0.1 -keyout server.key -out server.csr
    printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem
  ) >"$dir/tls.log" 2>&1 || { cat "$dir/tls.log" >&2; exit 1; }
}

setup_env() {
  local port=$1 tls_port=${2:-}
  export HOME=$dir/home
  export RABBITMQ_NODENAME=cabletest-$port@localhost RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  # The port mapper's and the cluster port: free ones, kept for a restart.
  if [ ! -s "$dir/ports" ]; then
    python3 -c 'import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))' >"$dir/ports"
  fi
  local epmd dist
  read -r epmd dist <"$dir/ports"
  export RABBITMQ_NODE_PORT=$port RABBITMQ_DIST_PORT=$dist
  export ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT=$epmd
  export RABBITMQ_MNESIA_BASE=$dir/mnesia RABBITMQ_LOG_BASE=$dir/log RABBITMQ_PID_FILE=$dir/pid
  export RABBITMQ_CONFIG_FILE=$dir/rabbitmq RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins
  export RABBITMQ_PLUGINS_EXPAND_DIR=$dir/plugins ERL_CRASH_DUMP=$dir/erl_crash.dump
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  mkdir -p "$HOME" "$RABBITMQ_MNESIA_BASE" "$RABBITMQ_LOG_BASE"
  echo "listeners.tcp.default = 127.0.0.1:$port" >"$dir/rabbitmq.conf"
  if [ -n "$tls_port" ]; then
    make_tls
    cat >>"$dir/rabbitmq.conf" <<EOF
listeners.ssl.default = 127.0.0.1:$tls_port
ssl_options.cacertfile = $dir/tls/ca.pem
ssl_options.certfile = $dir/tls/server.pem
ssl_options.keyfile = $dir/tls/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
EOF
  fi
}

case $cmd in
  start)
    port=${3:?port missing}
    setup_env "$port" "${4:-}"
    "$bin/rabbitmq-plugins" enable --offline rabbitmq_amqp1_0 >"$dir/plugins.log" 2>&1 ||
      { cat "$dir/plugins.log" >&2; exit 1; }
    rm -f "$dir/pid"
    setsid "$bin/rabbitmq-server" >"$dir/server.log" 2>&1 </dev/null &
    echo $! >"$dir/group"
    # Ready when the AMQP port answers and the broker says it has started.
    for _ in $(seq 600); do
      if "$bin/rabbitmqctl" -q await_startup --timeout 1 >/dev/null 2>&1; then exit 0; fi
      kill -0 "$(cat "$dir/group")" 2>/dev/null || break  # it gave up
      sleep 0.1
    done
    echo "rabbitmq.sh: the broker did not start" >&2
    tail -20 "$dir/server.log" >&2
    exit 1
    ;;
  stop)
    e=$(epmd_pid)
    for p in $(group_pids) $e; do kill -KILL "$p" 2>/dev/null || true; done
    rm -f "$dir/pid" "$dir/group"
    ;;
  kill)
    pid=$(broker_pid) || { echo "rabbitmq.sh: no broker runs in $dir" >&2; exit 1; }
    kill -KILL "$pid"
    for _ in $(seq 100); do [ -d "/proc/$pid" ] || break; sleep 0.05; done
    # The broker's own helpers go with it; the port mapper stays, as it
    # would on a host whose broker crashed.
    for p in $(group_pids); do kill -KILL "$p" 2>/dev/null || true; done
    rm -f "$dir/pid"
    ;;
  stall | resume)
    pid=$(broker_pid) || { echo "rabbitmq.sh: no broker runs in $dir" >&2; exit 1; }
    kill -"$([ "$cmd" = stall ] && echo STOP || echo CONT)" "$pid"
    ;;
  *)
    echo "rabbitmq.sh: unknown command $cmd" >&2
    exit 2
    ;;
esac
