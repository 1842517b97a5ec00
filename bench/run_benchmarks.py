#!/usr/bin/python3
"""Search, start, memory and synchronisation benchmarks of zorvkey.so in key
mode against the fake platform, beside SoftHSM2 holding the same
certificates and keys.

For each size N (credentials; three objects each):

1. bench/bench_fake.py serves N credentials over TLS, alternately RSA-2048
   and P-256, each with its own certificate.
2. Sync: a new process with an empty database makes its first search, which
   in key mode lists the platform's credentials, fetches each one's details
   and writes its objects (the module's first load).
3. Start: new processes on the now synced database, C_Initialize to the end
   of the first search. In key mode every process makes the same first
   load; on a synced database its writes find equal rows and change nothing.
4. Search: bench/p11_bench_host times searches and attribute reads through
   the module, then reads the process's peak RSS.
5. Experiment: the same searches after adding an index on CKA_ID and one
   on CKA_LABEL to the synced database file (not the module's schema).
6. SoftHSM2: a token in a private SOFTHSM2_CONF directory gets the same N
   certificates and the same keys through C_CreateObject; the same start
   and search runs, logged in as the user so that the private keys are
   visible as they are in zorvkey.

Writes the figures as JSON and as the sections between this driver's
markers in bench/RESULTS.md; anything else in that file stays as it is.

usage: bench/run_benchmarks.py [--build DIR] [--sizes 100,1000,10000]
                               [--start-runs 3] [--min-time 1.0]
                               [--results bench/RESULTS.md] [--json FILE] [--keep]
                               [--no-index-experiment]
       bench/run_benchmarks.py --from-json FILE [--results bench/RESULTS.md]
"""

import argparse
import base64
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "fakes", "platform"))
import fakectl  # noqa: E402

PYTHON = "/usr/bin/python3"
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "123456"
SO_PIN = "12345678"
KEY_TYPES = ("rsa2048", "p256")
BEGIN = "<!-- run_benchmarks.py: begin -->"
END = "<!-- run_benchmarks.py: end -->"


def log(text):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr, flush=True)


def cred_id(i):
    return "bench-%05d" % i


# ---- the fake ----------------------------------------------------------------

class BenchFake:
    def __init__(self, state, n):
        os.makedirs(state, exist_ok=True)
        self.state = state
        config = os.path.join(state, "config.json")
        creds = [{"id": cred_id(i), "owner": "alice", "key_type": KEY_TYPES[i % 2], "auth_mode": "implicit"}
                 for i in range(n)]
        with open(config, "w") as f:
            json.dump({"credentials": creds}, f)
        out = open(os.path.join(state, "stdout.log"), "ab")
        t0 = time.time()
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, "bench_fake.py"), "--state-dir", state, "--tls",
                                      "--config", config, "--parent-pid", str(os.getpid())],
                                     stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        out.close()
        endpoint = os.path.join(state, "endpoint.json")
        while not os.path.exists(endpoint):
            if self.proc.poll() is not None or time.time() - t0 > 600:
                raise SystemExit("the fake did not start; see %s/stdout.log" % state)
            time.sleep(0.05)
        self.ctl = fakectl.FakeCtl(state)
        self.startup_s = time.time() - t0

    def stop(self):
        try:
            self.ctl.shutdown()
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def module_env(tmp, fake):
    home = os.path.join(tmp, "home")
    base = os.path.join(tmp, "base")
    os.makedirs(os.path.join(home, "config"), exist_ok=True)
    os.makedirs(os.path.join(base, "Resources"), exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_") and k != "LD_PRELOAD"}
    env.update({
        "HOME": home,
        "ZORV_HOME": home,
        "ZORV_P11_BASE_PATH": base,
        "ZORV_HOST": fake.ctl.base_url,
        "ZORV_CA_FILE": fake.ctl.endpoint["ca_file"],
        "ZORV_API_KEY": "test-api-key",
        "ZORV_USE_KELM_PROXY": "false",
        "NO_UI": "1",
    })
    return env


def host(args, build, env, timeout=3600):
    cmd = [os.path.join(build, "bench", "p11_bench_host")] + args
    p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
    if p.returncode != 0:
        raise SystemExit("%s failed (%s):\n%s%s" % (" ".join(cmd), p.returncode, p.stdout, p.stderr))
    return json.loads(p.stdout)


def platform_phase(fake, start):
    """Seconds from the first search to the last platform reply, and the
    number of platform requests, from the fake's request log."""
    entries = [e for e in fake.ctl.requests() if "/scrivane/" in e["path"]]
    if not entries:
        return None, 0
    last = max(e["time"] + e.get("duration_ms", 0) / 1000.0 for e in entries)
    return last - start, len(entries)


def add_search_indexes(db):
    """What an index on the columns of the usual one-object templates would
    give: not part of the module's schema, added here to the synced file."""
    import sqlite3
    c = sqlite3.connect(db, timeout=30)
    c.execute("CREATE INDEX IF NOT EXISTS bench_experiment_id ON PKCS11_OBJECT (CKA_ID)")
    c.execute("CREATE INDEX IF NOT EXISTS bench_experiment_label ON PKCS11_OBJECT (CKA_LABEL)")
    c.commit()
    c.close()


# ---- SoftHSM2 ---------------------------------------------------------------

def softhsm_env(tmp):
    tokens = os.path.join(tmp, "tokens")
    os.makedirs(tokens, exist_ok=True)
    conf = os.path.join(tmp, "softhsm2.conf")
    with open(conf, "w") as f:
        f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % tokens)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_")}
    env["SOFTHSM2_CONF"] = conf
    return env


def fill_softhsm(tmp, fake, build, env):
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "bench", "--pin", PIN,
                    "--so-pin", SO_PIN], env=env, check=True, capture_output=True)
    certs = os.path.join(tmp, "certs")
    os.makedirs(certs, exist_ok=True)
    lines = []
    for c in fake.ctl.credentials():
        path = os.path.join(certs, c["id"] + ".der")
        with open(path, "wb") as f:
            f.write(base64.b64decode(c["certificate_der_b64"]))
        lines.append("%s\t%s\t%s\n" % (c["id"], c["key_type"], path))
    listing = os.path.join(tmp, "credentials.tsv")
    with open(listing, "w") as f:
        f.writelines(lines)
    keys = []
    for t in KEY_TYPES:
        pem = os.path.join(fake.state, "bench-key-%s.pem" % t)
        if os.path.exists(pem):
            keys += ["--key", "%s=%s" % (t, pem)]
    return host(["import", SOFTHSM, "--pin", PIN, "--list", listing] + keys, build, env)


# ---- one size -----------------------------------------------------------------

def starts(build, module, env, runs, pin=None):
    out = []
    extra = ["--pin", pin] if pin else []
    for _ in range(runs):
        out.append(host(["start", module, "--first-id", cred_id(1), "--trim"] + extra, build, env))
    return out


def run_size(n, args, work):
    tmp = os.path.join(work, "n%d" % n)
    os.makedirs(tmp, exist_ok=True)
    result = {"credentials": n}
    log("N=%d: starting the fake" % n)
    fake = BenchFake(os.path.join(tmp, "fake"), n)
    result["fake_startup_s"] = fake.startup_s
    try:
        env = module_env(os.path.join(tmp, "zorvkey"), fake)
        module = os.path.join(args.build, "lib", "zorvkey.so")

        log("N=%d: zorvkey first load (empty database)" % n)
        fake.ctl.clear_requests()
        first = host(["start", module, "--first-id", cred_id(1)], args.build, env)
        net_s, requests = platform_phase(fake, first["first_search_wall_start"])
        first["platform_phase_s"] = net_s
        first["platform_requests"] = requests
        result["sync"] = first

        log("N=%d: zorvkey start x%d (synced database)" % (n, args.start_runs))
        fake.ctl.clear_requests()
        result["zorvkey_start"] = starts(args.build, module, env, args.start_runs)
        net_s, requests = platform_phase(fake, result["zorvkey_start"][-1]["first_search_wall_start"])
        result["zorvkey_start"][-1]["platform_phase_s"] = net_s
        result["zorvkey_start"][-1]["platform_requests"] = requests // args.start_runs

        log("N=%d: zorvkey searches" % n)
        result["zorvkey"] = host(["run", module, "--first-id", cred_id(1), "--min-time", str(args.min_time)],
                                 args.build, env)
        db = os.path.join(env["ZORV_HOME"], "db", "zorvkey.db")
        result["zorvkey_db_bytes"] = os.path.getsize(db)
        if args.index_experiment:
            log("N=%d: zorvkey searches with an added index (experiment)" % n)
            add_search_indexes(db)
            result["zorvkey_indexed"] = host(["run", module, "--first-id", cred_id(1), "--min-time",
                                              str(args.min_time)], args.build, env)

        log("N=%d: SoftHSM2 import" % n)
        senv = softhsm_env(os.path.join(tmp, "softhsm"))
        result["softhsm_import"] = fill_softhsm(os.path.join(tmp, "softhsm"), fake, args.build, senv)
        log("N=%d: SoftHSM2 start x%d" % (n, args.start_runs))
        result["softhsm_start"] = starts(args.build, SOFTHSM, senv, args.start_runs, PIN)
        log("N=%d: SoftHSM2 searches" % n)
        result["softhsm"] = host(["run", SOFTHSM, "--pin", PIN, "--first-id", cred_id(1), "--min-time",
                                  str(args.min_time)], args.build, senv)
    finally:
        fake.stop()
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)
    return result


# ---- the report -----------------------------------------------------------------

SEARCHES = [
    ("find_private_key_by_id", "one private key by CKA_CLASS + CKA_ID (1 handle)"),
    ("find_certificate_by_label", "one certificate by CKA_CLASS + CKA_LABEL (1 handle)"),
    ("find_certificates", "all certificates by CKA_CLASS (N handles)"),
    ("find_all", "every object, empty template (3N handles)"),
    ("get_attributes_class_id_label", "C_GetAttributeValue CLASS, ID, LABEL (lengths, then values)"),
    ("get_certificate_value", "C_GetAttributeValue CKA_VALUE of a certificate (lengths, then value)"),
    ("listing", "listing: find all, then CLASS, ID, LABEL of every object"),
]


def fmt_ms(v):
    if v is None:
        return "–"
    if v >= 100:
        return "%.0f ms" % v
    if v >= 1:
        return "%.2f ms" % v
    return "%.1f µs" % (v * 1000)


def fmt_ratio(a, b):
    if not a or not b:
        return "–"
    r = a / b
    return "%.2g" % r if r < 10 else "%.0f" % r


def growth(values, sizes):
    """Factor from each size to the next, e.g. "×9.8, ×10.4"."""
    parts = []
    for (a, na), (b, nb) in zip(zip(values, sizes), zip(values[1:], sizes[1:])):
        if a and b:
            parts.append("×%.1f" % (b / a))
    return ", ".join(parts)


def median(xs):
    return statistics.median(xs) if xs else None


def markdown(results, args):
    sizes = [r["credentials"] for r in results]
    lines = [BEGIN, ""]
    w = lines.append
    cmd = "bench/run_benchmarks.py --build build/bench --sizes %s --start-runs %d --min-time %g" % (
        ",".join(str(s) for s in sizes), args.start_runs, args.min_time)
    w("## Search, start, memory and sync (key mode)")
    w("")
    load = results[0].get("load_average")
    w("Measured %s on %s, %d CPUs (%s); build type %s%s. The machine is shared with other builds and tests: "
      "figures vary between runs by about ±20%%, and those that include database commits or platform calls by "
      "up to ±40%%." % (
          datetime.date.today().isoformat(), platform.node() or "this host", os.cpu_count(), platform.platform(),
          args.build_type, "; 1-minute load average %.1f before and %.1f after the run" % tuple(load) if load else ""))
    w("")
    w("Run everything (about 10 minutes with the default sizes):")
    w("")
    w("```")
    w("cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo")
    w("cmake --build build/bench -j8 --target zorvkey p11_bench_host")
    w(cmd)
    w("```")
    w("")
    w("How it measures: `bench/run_benchmarks.py` starts `bench/bench_fake.py` (the fake platform over TLS on "
      "loopback, with N credentials alternately RSA-2048 and P-256, every one with its own certificate; the keys "
      "are shared per type and the fake replies with TCP_NODELAY, see that file) and runs "
      "`bench/p11_bench_host`, which loads the module with `dlopen` as a host does. zorvkey runs in key mode "
      "(`ZORV_API_KEY`) at its default log level (info, to a file). Nothing is seeded: the objects are the ones "
      "the module's own first load writes, and every search is the real `C_FindObjectsInit` / `C_FindObjects` "
      "(batches of 100) / `C_FindObjectsFinal` path. SoftHSM2 2.6.1 (Debian, file object store) holds the same "
      "certificates and the same two keys, three objects per credential, created with `C_CreateObject` by the "
      "same host; it is searched logged in as the user so that its private keys are visible, as zorvkey's are. "
      "Times are medians of repeated operations (each benchmark runs at least %g s); look-ups cycle through "
      "different credentials." % args.min_time)
    w("")

    w("### Search and attribute reads")
    w("")
    head = "| operation | " + " | ".join("N=%d zorvkey | SoftHSM2 | ratio" % n for n in sizes) + \
        " | zorvkey growth | SoftHSM2 growth |"
    w(head)
    w("|" + "---|" * (1 + 3 * len(sizes) + 2))
    for key, label in SEARCHES:
        zs = [r["zorvkey"]["bench"][key]["median_ms"] for r in results]
        ss = [r["softhsm"]["bench"][key]["median_ms"] for r in results]
        cells = []
        for z, s in zip(zs, ss):
            cells += [fmt_ms(z), fmt_ms(s), fmt_ratio(z, s)]
        w("| %s | %s | %s | %s |" % (label, " | ".join(cells), growth(zs, sizes), growth(ss, sizes)))
    w("")
    w("Ratio is zorvkey ÷ SoftHSM2 (above 1: zorvkey is slower). Growth is the factor from one size to the "
      "next (sizes grow ×10).")
    w("")

    if all("zorvkey_indexed" in r for r in results):
        w("Experiment, not the module's schema: the same zorvkey runs after adding `CREATE INDEX ... ON "
          "PKCS11_OBJECT (CKA_ID)` and `(CKA_LABEL)` to the synced database file (the searches compare these "
          "columns as texts, so SQLite can use them).")
        w("")
        w("| operation | " + " | ".join("N=%d as is | with index" % n for n in sizes) + " |")
        w("|" + "---|" * (1 + 2 * len(sizes)))
        for key, label in SEARCHES[:2]:
            cells = []
            for r in results:
                cells += [fmt_ms(r["zorvkey"]["bench"][key]["median_ms"]),
                          fmt_ms(r["zorvkey_indexed"]["bench"][key]["median_ms"])]
            w("| %s | %s |" % (label, " | ".join(cells)))
        w("")

    w("### Start: C_Initialize to the end of the first search")
    w("")
    w("A new process on an already synced database (median of %d); the first search is one private key by "
      "CKA_ID. In key mode every process loads all credentials from the platform on its first search (list, then "
      "one details call per credential) and writes them with insert-or-ignore, which on a synced database "
      "finds every row unchanged." % args.start_runs)
    w("")
    w("| N | zorvkey | of which platform calls (last run) | requests | SoftHSM2 | ratio |")
    w("|---|---|---|---|---|---|")
    for r in results:
        z = median([s["initialize_to_first_search_ms"] for s in r["zorvkey_start"]])
        s = median([x["initialize_to_first_search_ms"] for x in r["softhsm_start"]])
        last = r["zorvkey_start"][-1]
        net = last.get("platform_phase_s")
        w("| %d | %s | %s | %d | %s | %s |" % (r["credentials"], fmt_ms(z),
                                               fmt_ms(net * 1000) if net is not None else "–",
                                               last.get("platform_requests", 0), fmt_ms(s), fmt_ratio(z, s)))
    w("")
    w("\"Of which platform calls\" runs from the start of the first search to the fake's last reply (from the "
      "fake's request log); the rest is parsing the replies and the database writes that follow them.")
    w("")

    w("### Memory")
    w("")
    w("Peak RSS (`VmHWM`) of the host process after its start, every search benchmark above, full listings "
      "and attribute reads, and its RSS at the end; the RSS of a new process right after its first search, "
      "before and after `malloc_trim(0)` (what the module still holds, apart from memory the allocator kept); "
      "the host's RSS before loading the module for reference.")
    w("")
    w("| N | zorvkey peak | zorvkey at end | after first search | after trim | SoftHSM2 peak | SoftHSM2 at end "
      "| host before loading |")
    w("|---|---|---|---|---|---|---|---|")
    mb = lambda kb: "%.1f MB" % (kb / 1024)  # noqa: E731
    for r in results:
        first = median([x["rss_after_first_search_kb"] for x in r["zorvkey_start"]])
        trimmed = median([x["rss_after_trim_kb"] for x in r["zorvkey_start"]])
        w("| %d | %s | %s | %s | %s | %s | %s | %s |" % (
            r["credentials"], mb(r["zorvkey"]["peak_rss_kb"]), mb(r["zorvkey"]["rss_end_kb"]), mb(first),
            mb(trimmed), mb(r["softhsm"]["peak_rss_kb"]), mb(r["softhsm"]["rss_end_kb"]),
            mb(r["zorvkey"]["rss_before_load_kb"])))
    w("")
    w("Database file size after the first load: " + ", ".join(
        "N=%d: %.1f MB" % (r["credentials"], r["zorvkey_db_bytes"] / 1e6) for r in results) + ".")
    w("")

    w("### Sync: first load from the platform")
    w("")
    w("Key mode first load into an empty database: the first search of a new process lists the credentials, "
      "fetches each one's details (certificate chain, key and authorisation data), builds three objects per "
      "credential and inserts them (one transaction per object). Key mode was chosen because it is the "
      "synchronisation every key-mode process makes and needs no sign-in; OAuth mode's synchronisation makes "
      "the same platform calls and writes an account's objects in one transaction.")
    w("")
    w("| N | first search | credentials/s | platform calls | requests | local (parse + writes) |")
    w("|---|---|---|---|---|---|")
    for r in results:
        s = r["sync"]
        total = s["first_search_ms"]
        net = s.get("platform_phase_s")
        local = total - net * 1000 if net is not None else None
        w("| %d | %s | %.0f | %s | %d | %s |" % (r["credentials"], fmt_ms(total), r["credentials"] / (total / 1000),
                                                 fmt_ms(net * 1000) if net is not None else "–",
                                                 s.get("platform_requests", 0), fmt_ms(local)))
    w("")
    w("SoftHSM2 import of the same objects with `C_CreateObject`, for scale: " + ", ".join(
        "N=%d: %s" % (r["credentials"], fmt_ms(r["softhsm_import"]["import_ms"])) for r in results) + ".")
    w("")
    w(END)
    return "\n".join(lines) + "\n"


def write_results(path, section):
    text = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
    if BEGIN in text and END in text:
        before = text[:text.index(BEGIN)]
        after = text[text.index(END) + len(END):].lstrip("\n")
        text = before + section + ("\n" + after if after else "")
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(path, "w") as f:
        f.write(text)


def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "bench"),
                    help="build tree with zorvkey and p11_bench_host (default build/bench)")
    ap.add_argument("--sizes", default="100,1000,10000", help="credential counts")
    ap.add_argument("--start-runs", type=int, default=3, help="new processes per start measurement")
    ap.add_argument("--min-time", type=float, default=1.0, help="seconds per search benchmark")
    ap.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"), help="Markdown file to update")
    ap.add_argument("--json", help="also write the raw figures here")
    ap.add_argument("--from-json", help="write the report from figures saved with --json; runs nothing")
    ap.add_argument("--work", help="working directory (default: a new temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the working files")
    ap.add_argument("--no-index-experiment", dest="index_experiment", action="store_false",
                    help="skip the search run on the database with an added index on CKA_ID and CKA_LABEL")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.build_type = build_type(args.build)
    if args.from_json:
        with open(args.from_json) as f:
            results = json.load(f)
        args.build_type = results[0].get("build_type", args.build_type)
        write_results(args.results, markdown(results, args))
        log("wrote %s" % args.results)
        return
    for path in (os.path.join(args.build, "lib", "zorvkey.so"), os.path.join(args.build, "bench", "p11_bench_host"),
                 SOFTHSM):
        if not os.path.exists(path):
            raise SystemExit("missing %s (build the targets zorvkey and p11_bench_host; install softhsm2)" % path)
    if args.build_type not in ("Release", "RelWithDebInfo"):
        log("warning: build type %s; measure with Release or RelWithDebInfo" % args.build_type)
    work = args.work or tempfile.mkdtemp(prefix="zorv-bench-")
    sizes = [int(s) for s in args.sizes.split(",") if s]
    load_before = os.getloadavg()[0]
    results = [run_size(n, args, work) for n in sizes]
    load_after = os.getloadavg()[0]
    for r in results:
        r["build_type"] = args.build_type
        r["load_average"] = [load_before, load_after]
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    write_results(args.results, markdown(results, args))
    if not args.work and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    log("wrote %s" % args.results)


if __name__ == "__main__":
    main()
