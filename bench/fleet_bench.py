#!/usr/bin/python3
"""A fleet of gateway processes, through a 3-node nats-server cluster (JetStream
and MQTT) against the same through one mosquitto, side by side in one run.

Each gateway is a cnetgw process with one line over loopback TCP to a cnetsim
of its own (answering at once), one station of TAGS word tags scanned every
SCAN_MS with heartbeat_ms = 0: every scan publishes every tag (QoS 1,
retained, as cnetgw publishes samples). The gateways of the cluster are
spread over the three nodes (each its own uri order). One subscriber
(mosquitto_sub, QoS 1, on the first node) counts what is delivered. For
each number of gateways and each broker: values per second delivered, and
the CPU time per value of the gateways (all cnetgw together) and of the
brokers (all nodes together), read from /proc over the measured window.

  bench/fleet_bench.py BUILD_DIR [--gateways 16,32,64] [--seconds 10]
                       [--tags 10] [--scan-ms 100]

Prints a Markdown table. Needs nats-server, mosquitto and mosquitto_sub.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return 0.0


def wait_port(port, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


class Run:
    """The processes of one measurement, stopped at the end."""

    def __init__(self, work):
        self.work = work
        self.procs = []

    def start(self, args, log, **kw):
        out = open(os.path.join(self.work, log), "w")
        p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, **kw)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def brokers_nats(run):
    nodes = [{"name": f"n{i + 1}", "cluster": free_port(), "mqtt": free_port(), "http": free_port()} for i in range(3)]
    routes = ", ".join(f"nats-route://127.0.0.1:{n['cluster']}" for n in nodes)
    procs = []
    for n in nodes:
        d = os.path.join(run.work, n["name"])
        os.makedirs(d)
        conf = os.path.join(d, "node.conf")
        with open(conf, "w") as f:
            f.write(f"server_name: {n['name']}\nlisten: 127.0.0.1:{free_port()}\nhttp: 127.0.0.1:{n['http']}\n"
                    f"jetstream {{ store_dir: \"{d}/js\" }}\n"
                    f"cluster {{\n  name: bench\n  listen: 127.0.0.1:{n['cluster']}\n  routes: [{routes}]\n}}\n"
                    f"mqtt {{ listen: 127.0.0.1:{n['mqtt']} }}\n")
        procs.append(run.start(["nats-server", "-c", conf], f"{n['name']}.log"))
    for n in nodes:
        wait_port(n["http"])
    # JetStream's metadata leader, and every node caught up.
    end = time.monotonic() + 60
    while time.monotonic() < end:
        ok = 0
        for n in nodes:
            try:
                with socket.create_connection(("127.0.0.1", n["http"]), timeout=2) as s:
                    s.sendall(b"GET /healthz HTTP/1.0\r\n\r\n")
                    ok += b'"ok"' in s.recv(4096)
            except OSError:
                pass
        if ok == 3:
            break
        time.sleep(0.2)
    return [n["mqtt"] for n in nodes], procs


def brokers_mosquitto(run):
    port = free_port()
    conf = os.path.join(run.work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n")
    p = run.start([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf], "mosquitto.log")
    wait_port(port)
    return [port], [p]


def measure(build, kind, gateways, args):
    work = tempfile.mkdtemp(prefix=f"cnet-fleet-bench-{kind}-")
    run = Run(work)
    try:
        ports, brokers = (brokers_nats if kind == "nats" else brokers_mosquitto)(run)
        uris = [f"mqtt://127.0.0.1:{p}" for p in ports]
        count = os.path.join(work, "delivered.txt")
        sub = subprocess.Popen(["mosquitto_sub", "-V", "311", "-p", str(ports[0]), "-q", "1", "-t", "bench/#"],
                               stdout=open(count, "w"), stderr=subprocess.DEVNULL)
        run.procs.append(sub)
        time.sleep(1)
        gws = []
        for g in range(gateways):
            plc = free_port()
            run.start([os.path.join(build, "bin", "cnetsim"), "--tcp", f"127.0.0.1:{plc}", "--no-pace"], f"sim{g}.log")
            wait_port(plc)
            folder = os.path.join(work, f"gw{g}")
            os.makedirs(folder)
            order = uris[g % len(uris):] + uris[:g % len(uris)]
            tags = "".join(f'[[line.station.tag]]\nname = "t{t}"\naddress = "D{100 + t}"\n' for t in range(args.tags))
            with open(os.path.join(folder, "gw.toml"), "w") as f:
                f.write(f'name = "gw{g}"\nheartbeat_ms = 0\n[mqtt]\nuri = [{", ".join(chr(34) + u + chr(34) for u in order)}]\n'
                        f'prefix = "bench"\nkeepalive_s = 10\n'
                        f'[[line]]\nname = "l"\nport = "tcp://127.0.0.1:{plc}"\ntimeout_ms = 1000\n'
                        f'driver_config = \'{{"CommFunction":{{"FrameEndDetect":1}}}}\'\n'
                        f'[[line.station]]\nnumber = 1\nscan_ms = {args.scan_ms}\n{tags}')
            gws.append(run.start([os.path.join(build, "bin", "cnetgw"), os.path.join(folder, "gw.toml"), "--driver",
                                  os.path.join(build, "libcnetdriver.so") if os.path.exists(os.path.join(build, "libcnetdriver.so"))
                                  else driver_path(build)], f"gw{g}.log", cwd=folder))
        time.sleep(max(3.0, gateways * 0.1))  # connected, scanning
        lines0 = sum(1 for _ in open(count, "rb"))
        gw0 = sum(cpu_seconds(p.pid) for p in gws)
        br0 = sum(cpu_seconds(p.pid) for p in brokers)
        t0 = time.monotonic()
        time.sleep(args.seconds)
        lines1 = sum(1 for _ in open(count, "rb"))
        gw1 = sum(cpu_seconds(p.pid) for p in gws)
        br1 = sum(cpu_seconds(p.pid) for p in brokers)
        elapsed = time.monotonic() - t0
        delivered = lines1 - lines0
        alive = sum(p.poll() is None for p in gws)
        return {"values_s": delivered / elapsed, "gw_us": (gw1 - gw0) / max(delivered, 1) * 1e6,
                "broker_us": (br1 - br0) / max(delivered, 1) * 1e6, "expected_s": gateways * args.tags * 1000 / args.scan_ms,
                "alive": alive}
    finally:
        run.stop()
        shutil.rmtree(work, ignore_errors=True)


def driver_path(build):
    for root, _, files in os.walk(build):
        for name in files:
            if name.startswith("libcnetdriver.so"):
                return os.path.join(root, name)
    sys.exit("no libcnetdriver.so under " + build)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--gateways", default="16,32,64")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--tags", type=int, default=10)
    parser.add_argument("--scan-ms", type=int, default=100)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    for tool in ("nats-server", "mosquitto_sub"):
        if not shutil.which(tool):
            sys.exit(f"fleet_bench: {tool} is not installed (scripts/setup.sh)")
    print(f"{args.tags} tags per gateway every {args.scan_ms} ms, every value published (QoS 1, retained); "
          f"{args.seconds:g} s measured per row; {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
    print()
    print("| gateways | broker | values/s read | values/s delivered | CPU per value, gateways | CPU per value, broker(s) |")
    print("|---:|---|---:|---:|---:|---:|")
    for n in [int(x) for x in args.gateways.split(",")]:
        for kind, label in (("nats", "3 nats-server nodes"), ("mosquitto", "1 mosquitto")):
            r = measure(args.build, kind, n, args)
            note = "" if r["alive"] == n else f" ({n - r['alive']} gateways exited)"
            print(f"| {n} | {label}{note} | {r['expected_s']:.0f} | {r['values_s']:.0f} | {r['gw_us']:.0f} µs | "
                  f"{r['broker_us']:.0f} µs |", flush=True)


if __name__ == "__main__":
    main()
