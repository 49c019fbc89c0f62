#!/usr/bin/env bash
# Times the messages to the factory: the time a stored record gains when
# its three IPC-CFX messages are queued in its transaction (COUNT records,
# default 2,000, into a new results file each way), and the messages per
# second `cabletest results --sync` delivers to a RabbitMQ broker with its
# AMQP 1.0 plugin that the script starts for itself. Not a test: figures
# for docs/cfx.md.
#   scripts/bench-cfx.sh [BUILD_DIR] [COUNT]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
count=${2:-2000}
ninja -C "$build" -j2 cabletest cfx_bench >/dev/null
cabletest=$build/src/app/cabletest
bench=$build/tests/results/cfx_bench
broker=$here/tests/support/rabbitmq.sh
work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
trap 'bash "$broker" stop "$work/broker" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
url="amqp://127.0.0.1:$port/queue/cfx-bench"

plain=$("$bench" store "$work/plain.db" "$count")
with=$("$bench" store "$work/cfx.db" "$count" "$url")
echo "stored record: $plain ms without messages, $with ms with three queued ($count records)"
awk -v a="$plain" -v b="$with" 'BEGIN { printf "added per record: %.3f ms\n", b - a }'

bash "$broker" start "$work/broker" "$port"
printf '[station]\nname=bench\n[cfx]\nhandle=bench.station\nurl=%s\ncredentials=%s\n' \
  "$url" "$work/cred" >"$work/station.ini"
printf 'guest:guest\n' >"$work/cred"
chmod 600 "$work/cred"
messages=$((3 * (count + 1)))
start=$(date +%s.%N)
"$cabletest" results --sync --quiet --config "$work/station.ini" --results-db "sqlite:$work/cfx.db"
end=$(date +%s.%N)
awk -v n="$messages" -v s="$start" -v e="$end" \
  'BEGIN { printf "delivered %d messages in %.2f s: %.0f messages/s\n", n, e - s, n / (e - s) }'
