#!/usr/bin/env bash
# Measurements from end to end through the real program: a headless station
# of three simulated slots under a profile with limits (one slot's rts path
# answering late, into the marginal band), an operator signed in with
# --operator against the station's list, and slot runs with a scanned label
# (--slot N --label) on the same station file. What the runs measured, as
# their children told it (the trace's run.item_ended) and as the JSON
# reports say, is then found again
#   (a) in `cabletest results --measurements`, whose statistics are worked
#       out here from those values;
#   (b) in a PostgreSQL server the test starts, the forwarder's copy
#       compared row by row and value by value with the local file;
#   (c) on each run's certificate (pdftotext: a measurement and its limit);
#   (d) in each run's UnitsTested message of the drop folder (every
#       NumericMeasurement's value the run's own);
# with the operator on each and the label on the labelled runs.
#   measurements-e2e.sh CABLETEST PGSERVER_SH
set -uo pipefail
bin=$1 pgserver=$2
for tool in python3 psql pdftotext; do
  command -v $tool >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
pgdir=$(mktemp -d /tmp/cabletest-meas-pg-XXXXXX)
[ "$(id -u)" -eq 0 ] && chown postgres "$pgdir"
cleanup() { bash "$pgserver" stop "$pgdir" >/dev/null 2>&1; rm -rf "$work" "$pgdir"; }
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data HOME=$work
unset DISPLAY WAYLAND_DISPLAY
cd "$work" || exit 1
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

port=$(( 20000 + RANDOM % 20000 ))
url=postgresql://postgres@127.0.0.1:$port/postgres
bash "$pgserver" start "$pgdir" "$port" || { echo "FAIL: cannot start the PostgreSQL server" >&2; exit 1; }
local_db=$work/data/cabletest/results.db

mkdir profiles
cat >profiles/QX.ini <<'INI'
[profile]
part_number=QX7150-USB-A
revision=3
items=1,3
signals=rts,dtr
label=^(QX[0-9]{8})$

[limits]
signal_latency_ms=0..80 marginal=40
open_ms=..1000
correct_bytes=512..
INI
printf '; id,name,trained until\n1001,Ana Ruiz,2099-06-30\n' >operators.csv
cat >station.ini <<'INI'
[station]
name=line-e2e
profiles=profiles
profile=QX
sign_in=required
operators=operators.csv
scan=optional
certificates=certs
settle_ms=0
[cfx]
handle=acme.e2e
folder=cfx
[slot1]
device=socket:sim-1
connect=/dev/sim-1
simulate=line=instant,wait-scale=0.2,cycle=0:0,usb-serial=QX00000101
[slot2]
device=socket:sim-2
connect=/dev/sim-2
simulate=line=instant,wait-scale=0.2,cycle=0:0,usb-serial=QX00000201
[slot3]
device=socket:sim-3
connect=/dev/sim-3
simulate=line=instant,wait-scale=0.2,cycle=0:0,usb-serial=QX00000301,signal-delay=rts:45
INI

# The station: six runs, two per slot, each slot's cables numbered on.
# wait-scale=0.2: the signal check's settle time (60 ms) above slot 3's
# delay, which it would otherwise mistake for the toggler's edge.
timeout 120 "$bin" --headless --station --simulate --runs 6 --config station.ini --results-db "$url" \
  --operator 1001 --trace station.jsonl >station.out 2>&1 || bad "the station failed: $(cat station.out)"
# Labelled runs of two slots, each with its report. A second between them
# and the station's keeps the certificates' names (serial and second) apart.
sleep 1.1
for slot in 1 2; do
  "$bin" --headless --config station.ini --slot $slot --simulate --results-db "$url" --operator 1001 \
    --label QX00000${slot}01 --report report$slot.json >slot$slot.out 2>&1 || bad "slot $slot's run: $(cat slot$slot.out)"
done
# Everything on the server before it is compared.
"$bin" results --sync --quiet --results-db "$url" >sync.out 2>&1 || bad "results --sync: $(cat sync.out)"
"$bin" results --results-db "sqlite:$local_db" --measurements --format json >stats.json 2>stats.err ||
  bad "results --measurements: $(cat stats.err)"
"$bin" results --results-db "sqlite:$local_db" --measurements --by slot --format json >stats-slot.json 2>>stats.err ||
  bad "results --measurements --by slot: $(cat stats.err)"
PGOPTIONS='-c extra_float_digits=3' psql -qAtX -F '|' "$url" -c \
  "SELECT run_id, idx, n, name, value, unit, limited, low, high, marginal_low, marginal_high, outcome
     FROM measurements ORDER BY run_id, idx, n" >server.rows 2>psql.err || bad "psql: $(cat psql.err)"
psql -qAtX -F '|' "$url" -c "SELECT run_id, operator_id, label FROM runs ORDER BY run_id" >server.runs 2>>psql.err ||
  bad "psql: $(cat psql.err)"

python3 - "$local_db" <<'PY' || fail=1
import glob, json, math, re, sqlite3, subprocess, sys

local_db = sys.argv[1]
errors = []
def bad(msg):
    errors.append(msg)

# The runs' values as the children told them: the trace's run.item_ended of
# a slot belongs to the run the slot's last run.started named.
runs = {}      # run id -> {"slot", "label", "measurements": [(item, m)]}
current = {}
for line in open("station.jsonl"):
    e = json.loads(line)
    if e.get("ev") == "run.started":
        current[e["slot"]] = e["run_id"]
        runs[e["run_id"]] = {"slot": e["slot"], "label": None, "measurements": []}
    elif e.get("ev") == "run.item_ended":
        for m in e.get("measurements", []):
            runs[current[e["slot"]]]["measurements"].append((e["item"], m))
station_runs = len(runs)
if station_runs != 6:
    bad(f"the station's trace holds {station_runs} runs, not 6")
for slot in (1, 2):
    r = json.load(open(f"report{slot}.json"))
    rid = r["run_id"]
    runs[rid] = {"slot": slot, "label": f"QX00000{slot}01", "measurements": []}
    for item in r["items"]:
        for m in item.get("measurements", []):
            runs[rid]["measurements"].append((item["index"] if "index" in item else item["item"], m))
    if r.get("operator_id") != "1001" or r.get("operator") != "Ana Ruiz":
        bad(f"report {slot}: operator {r.get('operator_id')!r} {r.get('operator')!r}")
    if (r.get("label") or {}).get("serial") != f"QX00000{slot}01":
        bad(f"report {slot}: label {r.get('label')!r}")

def close(a, b):
    if a is None or b is None:
        return a is b
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)

# (a) the statistics, worked out here.
def stats(values):
    n = len(values)
    vals = [m["value"] for m in values]
    mean = sum(vals) / n
    sd = math.sqrt(sum((v - mean) ** 2 for v in vals) / (n - 1)) if n > 1 else None
    lim = values[-1].get("limits", {})
    low, high = lim.get("low"), lim.get("high")
    cpk = None
    if sd:
        sides = [(high - mean) if high is not None else None, (mean - low) if low is not None else None]
        sides = [s for s in sides if s is not None]
        if sides:
            cpk = min(sides) / (3 * sd)
    return {"n": n, "mean": mean, "sd": sd, "min": min(vals), "max": max(vals),
            "marginal_share": sum(m["outcome"] == "marginal" for m in values) / n,
            "failed_share": sum(m["outcome"] == "failed" for m in values) / n,
            "low": low, "high": high, "cpk": cpk}

def check_stats(rows, key_of, label):
    groups = {}
    for rid in sorted(runs, key=lambda r: 0):
        for _, m in runs[rid]["measurements"]:
            groups.setdefault(key_of(rid, m), []).append(m)
    got = {(r["measurement"], str(r.get("slot", ""))): r for r in rows}
    if len(got) != len(groups):
        bad(f"{label}: {len(got)} lines, {len(groups)} measurements in the runs")
    for key, values in groups.items():
        r = got.get(key)
        if r is None:
            bad(f"{label}: no line for {key}")
            continue
        want = stats(values)
        for field, w in want.items():
            g = r.get(field)
            if field == "sd" and w is not None and w < 1e-9 and g is not None and g < 1e-9:
                continue
            if field == "cpk" and want["sd"] is not None and want["sd"] < 1e-9:
                continue
            if not close(g, w):
                bad(f"{label}: {key} {field} {g!r}, worked out {w!r}")
    return groups

# The order of the values matters only for the limits shown (the latest
# run's); every run here has the same.
check_stats(json.load(open("stats.json")), lambda rid, m: (m["name"], ""), "--measurements")
check_stats(json.load(open("stats-slot.json")), lambda rid, m: (m["name"], str(runs[rid]["slot"])),
            "--measurements --by slot")
lat3 = [m for rid in runs if runs[rid]["slot"] == 3
        for _, m in runs[rid]["measurements"] if m["name"] == "signal_latency_ms.rts"]
if not lat3 or any(m["outcome"] != "marginal" for m in lat3):
    bad(f"slot 3's late rts path is not marginal: {lat3}")

# (b) the server's rows against the local file's, value by value.
con = sqlite3.connect(f"file:{local_db}?mode=ro", uri=True)
local = con.execute("SELECT run_id, idx, n, name, value, unit, limited, low, high, marginal_low,"
                    " marginal_high, outcome FROM measurements ORDER BY run_id, idx, n").fetchall()
def num(s):
    return None if s == "" else float(s)
server = []
for line in open("server.rows"):
    f = line.rstrip("\n").split("|")
    server.append((f[0], int(f[1]), int(f[2]), f[3], num(f[4]), f[5], 1 if f[6] in ("t", "1") else 0,
                   num(f[7]), num(f[8]), num(f[9]), num(f[10]), f[11]))
local = [tuple(int(x) if i == 6 else x for i, x in enumerate(row)) for row in local]
if len(local) != sum(len(r["measurements"]) for r in runs.values()):
    bad(f"the local file holds {len(local)} measurements, the runs took "
        f"{sum(len(r['measurements']) for r in runs.values())}")
if server != local:
    diff = [(a, b) for a, b in zip(local, server) if a != b][:3]
    bad(f"the server's {len(server)} measurements differ from the local file's {len(local)}: {diff}")
# And the local file's values are the runs' own.
by_run = {}
for row in local:
    by_run.setdefault(row[0], []).append(row)
for rid, r in runs.items():
    rows = by_run.get(rid, [])
    pairs = [(m["name"], m["value"]) for _, m in r["measurements"]]
    if [(row[3], row[4]) for row in rows] != pairs:
        bad(f"run {rid}: stored {[(row[3], row[4]) for row in rows][:4]}..., measured {pairs[:4]}...")
for line in open("server.runs"):
    rid, op, label = line.rstrip("\n").split("|")
    want = runs.get(rid, {}).get("label") or ""
    if op != "1001" or label != want:
        bad(f"server run {rid}: operator_id {op!r}, label {label!r} (want {want!r})")

# (c) each run's certificate: operator, label, a measurement and its limit.
certs = {}
for pdf in glob.glob("certs/*.pdf"):
    text = subprocess.run(["pdftotext", "-layout", pdf, "-"], capture_output=True, text=True).stdout
    m = re.search(r"Run id +(\S+)", text)
    if m:
        certs[m.group(1)] = text
if set(certs) != set(runs):
    bad(f"{len(certs)} certificates for {len(runs)} runs")
latency_shown = 0
for rid, text in certs.items():
    if not re.search(r"Operator +1001 \(Ana Ruiz\)", text):
        bad(f"certificate of {rid}: no operator")
    # The latency is left out of a run whose rts change came before the
    # toggler's edge; the opening time is in every run.
    taken = {m["name"]: m for _, m in runs[rid]["measurements"]}
    lines = [("open_ms.connect", "at most 1000 ms")]
    if "signal_latency_ms.rts" in taken:
        lines.append(("signal_latency_ms.rts", "0 to 80 ms; marginal"))
        latency_shown += 1
    for name, limit in lines:
        m = taken.get(name)
        want = (rf"{re.escape(name)} +{re.escape(format(m['value'], 'g'))} {re.escape(m['unit'])} +"
                rf"{re.escape(limit)}") if m else name
        if m is None or not re.search(want, text):
            bad(f"certificate of {rid}: no line {want!r}")
    label = runs[rid]["label"]
    if label and label not in text:
        bad(f"certificate of {rid}: no label {label}")

if latency_shown < len(runs) // 2:
    bad(f"a latency on {latency_shown} of {len(certs)} certificates")

# (d) each run's UnitsTested of the drop folder.
seen = set()
for f in sorted(glob.glob("cfx/*UnitsTested*.json")):
    body = json.load(open(f))["MessageBody"]
    rid = body["TransactionId"]
    seen.add(rid)
    if rid not in runs:
        bad(f"{f}: a run that was not made: {rid}")
        continue
    if body["Tester"]["OperatorIdentifier"] != "1001":
        bad(f"{f}: Tester {body['Tester']}")
    unit = body["TestedUnits"][0]
    if runs[rid]["label"] and unit["UnitIdentifier"] != runs[rid]["label"]:
        bad(f"{f}: UnitIdentifier {unit['UnitIdentifier']}, label {runs[rid]['label']}")
    if unit["UnitPositionNumber"] != runs[rid]["slot"]:
        bad(f"{f}: UnitPositionNumber {unit['UnitPositionNumber']}, slot {runs[rid]['slot']}")
    sent = [(m["MeasurementName"], m["MeasuredValue"]["Value"], m["MeasuredValue"]["ValueUnits"] or "",
             m["MeasuredValue"]["MinimumAcceptableValue"], m["MeasuredValue"]["MaximumAcceptableValue"])
            for t in unit["Tests"] for m in t["Measurements"]
            if m["$type"].startswith("CFX.Structures.NumericMeasurement")]
    taken = [(m["name"], m["value"], m["unit"], m.get("limits", {}).get("low"), m.get("limits", {}).get("high"))
             for _, m in runs[rid]["measurements"]]
    if sent != taken:
        diff = [(a, b) for a, b in zip(taken, sent) if a != b][:3]
        bad(f"{f}: {len(sent)} NumericMeasurements, the run took {len(taken)}: {diff}")
if seen != set(runs):
    bad(f"UnitsTested for {len(seen)} of {len(runs)} runs")

for e in errors:
    print("FAIL:", e, file=sys.stderr)
print(f"{len(runs)} runs, {len(local)} measurements stored, {len(certs)} certificates, "
      f"{len(seen)} UnitsTested")
sys.exit(1 if errors else 0)
PY
[ $fail = 0 ] && echo "ok: measurements from the station to the statistics, the server, the certificates and CFX"
exit $fail
