#!/usr/bin/python3
"""A Sparkplug B host application for cnetgw's test: it watches the whole
spBv1.0 namespace on the test's broker, drives cnetgw and the simulators
(start, SIGKILL, SIGSTOP, NCMD, DCMD) and checks the edge node's rules on
the real message stream. Exit 0 when every check held; each failure is
said on stderr as CHECK: what was seen.

The payloads are decoded with sparkplug_payload, beside this script: the
Sparkplug B messages declared apart from the gateway's own .proto."""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

import paho.mqtt.client as mqtt

parser = argparse.ArgumentParser()
parser.add_argument("--broker-port", type=int, required=True)
parser.add_argument("--group", required=True)
parser.add_argument("--edge", required=True)
parser.add_argument("gateway", nargs=argparse.REMAINDER, help="after --: cnetgw's command line")
parser.add_argument("--log", required=True, help="file for cnetgw's output")
parser.add_argument("--stop-pid", type=int, required=True, help="the simulator of the device that goes silent")
parser.add_argument("--stop-device", required=True)
parser.add_argument("--devices", nargs="+", required=True, help="every device id of the node")
parser.add_argument("--write-device", required=True)
parser.add_argument("--write-metric", required=True)
parser.add_argument("--write-value", type=int, required=True)
parser.add_argument("--config", help="cnetgw's configuration file, for a reload")
parser.add_argument("--reload-with", help="a configuration that gives --write-device the metric 'extra'")
parser.add_argument("--restart-with", help="with --births: a configuration that restarts a line, its metrics the same")
parser.add_argument("--primary-host", help="only the primary host's STATE rules, with this host id")
parser.add_argument("--births", action="store_true",
                    help="only what the births carry and when: --stop-device's station stopped and resumed, "
                         "reloads with --restart-with and --reload-with, retained commands")
parser.add_argument("--changing", nargs="*", default=[],
                    help="with --births: metrics that change at every scan (of --write-device and others)")
args = parser.parse_args()
if args.gateway[:1] == ["--"]:
    args.gateway = args.gateway[1:]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sparkplug_payload as pb  # noqa: E402

NODE = "spBv1.0/%s/%%s/%s" % (args.group, args.edge)
failures = []


def fail(check, seen):
    failures.append(check)
    print("%s: %s" % (check, seen), file=sys.stderr, flush=True)


class Message:
    def __init__(self, topic, payload, qos, retain):
        self.topic = topic
        self.qos = qos
        self.retain = retain
        levels = topic.split("/")
        self.kind = "STATE" if levels[1:2] == ["STATE"] else levels[2] if len(levels) > 3 else ""
        self.device = topic.split("/")[4] if topic.count("/") >= 4 else None
        self.payload = None
        if self.kind != "STATE":
            self.payload = pb.Payload()
            self.payload.ParseFromString(payload)


class Host:
    """Keeps every message, and checks the session rules as they come."""

    def __init__(self):
        self.lock = threading.Condition()
        self.messages = []
        self.client = mqtt.Client(client_id="sparkplug-test-host", protocol=mqtt.MQTTv311)
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", args.broker_port, 30)
        self.client.subscribe("spBv1.0/#", qos=1)
        self.client.loop_start()
        # The session checks.
        self.expected_seq = None  # of the next numbered message
        self.birthed = {}         # device -> {alias: name} of its last DBIRTH in this session
        self.node_aliases = {}    # alias -> device, in this session
        self.wrapped = False
        self.numbered = 0

    def on_message(self, client, userdata, message):
        try:
            m = Message(message.topic, message.payload, message.qos, message.retain)
        except Exception as error:  # a payload that does not decode is a failure, not a crash
            fail("decodes", "%s: %s" % (message.topic, error))
            return
        if m.topic.startswith("spBv1.0/%s/" % args.group) and m.kind in (
                "NBIRTH", "DBIRTH", "DDATA", "DDEATH", "NDATA", "NDEATH"):
            self.check(m)
        with self.lock:
            self.messages.append(m)
            self.lock.notify_all()

    def check(self, m):
        p = m.payload
        if m.kind == "NDEATH":
            if p.HasField("seq"):
                fail("NDEATH has no seq", p)
            if m.retain:
                fail("NDEATH is not retained", m.topic)
            if [x.name for x in p.metrics] != ["bdSeq"] or not p.metrics[0].HasField("long_value"):
                fail("NDEATH holds one bdSeq metric in long_value", p)
            self.expected_seq = None
            self.birthed = {}
            return
        if m.retain:
            fail("%s is not retained" % m.kind, m.topic)
        if m.qos != 0:
            fail("%s goes at QoS 0" % m.kind, m.qos)
        if not p.HasField("seq") or not p.HasField("timestamp"):
            fail("%s has seq and timestamp" % m.kind, p)
            return
        if m.kind == "NBIRTH":
            if p.seq != 0:
                fail("NBIRTH has seq 0", p.seq)
            names = {x.name: x for x in p.metrics}
            if "bdSeq" not in names or not names["bdSeq"].HasField("long_value"):
                fail("NBIRTH has bdSeq in long_value", p)
            rebirth = names.get("Node Control/Rebirth")
            if rebirth is None or rebirth.boolean_value is not False or rebirth.HasField("alias") \
                    or rebirth.datatype != pb.Boolean:
                fail("NBIRTH has Node Control/Rebirth, Boolean false, without alias", p)
            self.birthed = {}
            self.node_aliases = {}
        elif self.expected_seq is None:
            fail("no %s before the NBIRTH" % m.kind, m.topic)
            return
        elif p.seq != self.expected_seq:
            fail("seq goes up by one", "%s has seq %d, not %d" % (m.topic, p.seq, self.expected_seq))
        if m.kind != "NBIRTH" and p.seq == 0:
            self.wrapped = True
        self.expected_seq = (p.seq + 1) % 256
        self.numbered += 1
        for x in p.metrics:
            if not x.HasField("timestamp"):
                fail("every metric has a timestamp", "%s: %s" % (m.topic, x))
        if m.kind == "DBIRTH":
            aliases = {}
            for x in p.metrics:
                if not x.name or not x.HasField("datatype") or not x.HasField("alias"):
                    fail("a birth metric has name, datatype and alias", x)
                if x.WhichOneof("value") is None and not x.is_null:
                    fail("a birth metric has a value or is_null", x)
                if self.node_aliases.get(x.alias, m.device) != m.device:
                    fail("aliases are unique across the node", x.alias)
                self.node_aliases[x.alias] = m.device
                aliases[x.alias] = x.name
                keys = list(x.properties.keys)
                if len(keys) != len(x.properties.values) or "address" not in keys or "writable" not in keys:
                    fail("a birth metric has the properties address and writable", x.properties)
            self.birthed[m.device] = aliases
        elif m.kind == "DDATA":
            aliases = self.birthed.get(m.device)
            if aliases is None:
                fail("DDATA only after its device's DBIRTH", m.topic)
            if not p.metrics:
                fail("no empty DDATA", m.topic)
            for x in p.metrics:
                if x.name or x.HasField("datatype"):
                    fail("DDATA metrics by alias only, without datatype", x)
                if aliases is not None and x.alias not in aliases:
                    fail("every DDATA alias is declared in the DBIRTH", "%s alias %d" % (m.topic, x.alias))
        elif m.kind == "DDEATH":
            # No DDATA of it until its next birth.
            self.birthed.pop(m.device, None)

    def count(self):
        with self.lock:
            return len(self.messages)

    def wait(self, predicate, after=0, timeout=20.0, what="a message", expected=True):
        """The first message from index `after` on that `predicate` takes;
        None (a failure when `expected`) when none came in time."""
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                for m in self.messages[after:]:
                    if predicate(m):
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    if expected:
                        fail("within %.0f s: %s" % (timeout, what), "not seen")
                    return None
                self.lock.wait(left)

    def publish(self, topic, payload):
        self.client.publish(topic, payload, qos=0, retain=False)


def bd_seq(payload):
    for x in payload.metrics:
        if x.name == "bdSeq":
            return x.long_value
    return None


def is_(kind, device=None):
    return lambda m: m.kind == kind and m.topic.startswith(NODE % kind) and (device is None or m.device == device)


def start_gateway(log):
    # In the test's folder, where its log goes: what cnetgw leaves in its
    # working folder (the recorder's anomalies) goes with the test's files.
    return subprocess.Popen(args.gateway, stdout=log, stderr=subprocess.STDOUT,
                            cwd=os.path.dirname(os.path.abspath(args.log)))


def births_of_all(host, after, what):
    for device in args.devices:
        host.wait(is_("DBIRTH", device), after, what="%s: a DBIRTH of %s" % (what, device))


def main():
    host = Host()
    log = open(args.log, "ab")
    gateway = start_gateway(log)
    try:
        if args.primary_host:
            run_primary_host(host, gateway)
        elif args.births:
            run_births(host, gateway)
        else:
            run(host, log, gateway)
    finally:
        if gateway.poll() is None:
            gateway.kill()
            gateway.wait()
        try:
            os.kill(args.stop_pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
    host.client.loop_stop()
    if failures:
        print("%d checks failed" % len(failures), file=sys.stderr)
        return 1
    print("every check held (%d numbered messages)" % host.numbered)
    return 0


def run(host, log, gateway):
    # Birth before data; every device born.
    birth = host.wait(is_("NBIRTH"), what="the NBIRTH")
    if birth is None:
        return
    first_bd_seq = bd_seq(birth.payload)
    births_of_all(host, 0, "after the NBIRTH")

    # seq wraps: more than 256 numbered messages of one session.
    end = time.monotonic() + 60
    while not host.wrapped and time.monotonic() < end:
        time.sleep(0.2)
    if not host.wrapped:
        fail("seq wraps from 255 to 0", "%d numbered messages in 60 s" % host.numbered)

    # A rebirth on command: the NBIRTH again with seq 0 and the same
    # bdSeq, and every device's DBIRTH.
    mark = host.count()
    command = pb.Payload()
    command.timestamp = int(time.time() * 1000)
    rebirth = command.metrics.add()
    rebirth.name = "Node Control/Rebirth"
    rebirth.datatype = pb.Boolean
    rebirth.boolean_value = True
    host.publish(NODE % "NCMD", command.SerializeToString())
    again = host.wait(is_("NBIRTH"), mark, what="the NBIRTH of a rebirth")
    if again is not None and bd_seq(again.payload) != first_bd_seq:
        fail("a rebirth keeps bdSeq", "%s, then %s" % (first_bd_seq, bd_seq(again.payload)))
    births_of_all(host, mark, "after the rebirth")
    # A retained command is an old one: it is not carried out.
    mark = host.count()
    host.client.publish(NODE % "NCMD", command.SerializeToString(), qos=0, retain=True)
    if host.wait(is_("NBIRTH"), mark, timeout=1.5, expected=False) is not None:
        fail("a retained NCMD is ignored", "it brought a rebirth")
    host.client.publish(NODE % "NCMD", b"", qos=0, retain=True)  # cleared

    # A DCMD write by alias: its new value comes back in DDATA.
    dbirth = None
    with host.lock:
        for m in reversed(host.messages):
            if is_("DBIRTH", args.write_device)(m):
                dbirth = m
                break
    alias = next((x.alias for x in dbirth.payload.metrics if x.name == args.write_metric), None)
    if alias is None:
        fail("the DBIRTH of %s has metric %s" % (args.write_device, args.write_metric), dbirth.payload)
        return
    dcmd = (NODE % "DCMD") + "/" + args.write_device

    def dcmd_payload(fill):
        write = pb.Payload()
        write.timestamp = int(time.time() * 1000)
        fill(write.metrics.add())
        return write.SerializeToString()

    def by_name(value):
        def fill(m):
            m.name = args.write_metric
            m.int_value = value
        return fill

    def by_alias(value):
        def fill(m):
            m.alias = alias
            m.datatype = pb.UInt16
            m.int_value = value
        return fill

    def written(value, mark):
        host.wait(lambda m: is_("DDATA", args.write_device)(m) and any(
            x.alias == alias and x.int_value == value for x in m.payload.metrics), mark,
            what="the written value %d in DDATA" % value)

    # By name, then by alias: the new value comes back in DDATA.
    mark = host.count()
    host.publish(dcmd, dcmd_payload(by_name(args.write_value + 1)))
    written(args.write_value + 1, mark)
    mark = host.count()
    host.publish(dcmd, dcmd_payload(by_alias(args.write_value)))
    written(args.write_value, mark)
    # Ignored, after the last write: a retained command, a value of another
    # type, an unknown metric. The PLC's memory at the end holds the last
    # write's value.
    mark = host.count()
    host.client.publish(dcmd, dcmd_payload(by_name(999)), qos=0, retain=True)
    host.publish(dcmd, dcmd_payload(lambda m: (setattr(m, "name", args.write_metric), setattr(m, "string_value", "7"))))
    host.publish(dcmd, dcmd_payload(lambda m: (setattr(m, "name", "no-such-metric"), setattr(m, "int_value", 5))))
    if host.wait(lambda m: is_("DDATA", args.write_device)(m) and any(
            x.alias == alias for x in m.payload.metrics), mark, timeout=1.5, expected=False) is not None:
        fail("retained, mistyped and unknown DCMDs are ignored", "the metric changed")
    host.client.publish(dcmd, b"", qos=0, retain=True)  # cleared

    # A device that stops answering dies, and is born again when it answers.
    mark = host.count()
    os.kill(args.stop_pid, signal.SIGSTOP)
    host.wait(is_("DDEATH", args.stop_device), mark, what="the DDEATH of %s" % args.stop_device)
    mark = host.count()
    os.kill(args.stop_pid, signal.SIGCONT)
    host.wait(is_("DBIRTH", args.stop_device), mark, what="the DBIRTH of %s after it answered again" % args.stop_device)

    # A reload that changes the metrics: the node is born again with them.
    if args.reload_with:
        mark = host.count()
        with open(args.reload_with, "rb") as source, open(args.config, "wb") as target:
            target.write(source.read())
        gateway.send_signal(signal.SIGHUP)
        again = host.wait(is_("NBIRTH"), mark, what="the NBIRTH after a reload")
        if again is not None and bd_seq(again.payload) != first_bd_seq:
            fail("a reload keeps bdSeq", "%s, then %s" % (first_bd_seq, bd_seq(again.payload)))
        host.wait(lambda m: is_("DBIRTH", args.write_device)(m) and any(
            x.name == "extra" for x in m.payload.metrics), mark, what="a DBIRTH with the reload's new metric")

    # SIGKILL: the broker delivers the will, with the NBIRTH's bdSeq.
    mark = host.count()
    gateway.kill()
    gateway.wait()
    death = host.wait(is_("NDEATH"), mark, timeout=60, what="the NDEATH after SIGKILL")
    if death is not None:
        if bd_seq(death.payload) != first_bd_seq:
            fail("the NDEATH has the NBIRTH's bdSeq", "%s, NBIRTH %s" % (bd_seq(death.payload), first_bd_seq))
        if death.qos != 1:
            fail("the NDEATH goes at QoS 1", death.qos)

    # Started again: the next bdSeq, in the NBIRTH and then in the NDEATH
    # of the clean stop.
    mark = host.count()
    gateway = start_gateway(log)
    birth = host.wait(is_("NBIRTH"), mark, what="the NBIRTH after a restart")
    if birth is not None and bd_seq(birth.payload) != (first_bd_seq + 1) % 256:
        fail("a restart raises bdSeq", "%s after %s" % (bd_seq(birth.payload), first_bd_seq))
    births_of_all(host, mark, "after the restart")
    # A simulator that ends closes its pty: the line's port fails, and that
    # is the death of its devices too.
    mark = host.count()
    os.kill(args.stop_pid, signal.SIGTERM)
    host.wait(is_("DDEATH", args.stop_device), mark, what="the DDEATH of %s when its port failed" % args.stop_device)
    mark = host.count()
    gateway.send_signal(signal.SIGTERM)
    if gateway.wait(timeout=30) != 0:
        fail("cnetgw ends cleanly on SIGTERM", gateway.returncode)
    death = host.wait(is_("NDEATH"), mark, what="the NDEATH of a clean stop")
    if death is not None and birth is not None and bd_seq(death.payload) != bd_seq(birth.payload):
        fail("the clean stop's NDEATH has the NBIRTH's bdSeq", "%s, NBIRTH %s" % (
            bd_seq(death.payload), bd_seq(birth.payload)))


def births_before_data(host, after, what):
    """From index `after` on: an NBIRTH, then the DBIRTH of every device
    before any DDATA, each carrying a value for every metric (they can all
    be read). The DBIRTHs by device."""
    nbirth = host.wait(is_("NBIRTH"), after, what="%s: the NBIRTH" % what)
    if nbirth is None:
        return {}
    births_of_all(host, after, what)
    with host.lock:
        seen = host.messages[host.messages.index(nbirth, after) + 1:]
    born = {}
    for m in seen:
        if len(born) == len(args.devices):
            break
        if is_("DBIRTH")(m):
            born[m.device] = m
        elif is_("DDATA")(m) or is_("DDEATH")(m):
            fail("%s: every DBIRTH right after the NBIRTH, before any DATA" % what,
                 "%s of %s before the DBIRTH of %s" % (m.kind, m.device,
                                                      [d for d in args.devices if d not in born]))
            break
    for device, m in born.items():
        nulls = [x.name for x in m.payload.metrics if x.is_null]
        if nulls:
            fail("%s: a DBIRTH carries the values its station's scan read" % what, "%s: null %s" % (device, nulls))
    return born


def reload(host, gateway, path, what, new_metric):
    """A reload that changes a metric (new_metric) brings the births again;
    one that changes none, none. Then no DDATA of values that did not
    change."""
    mark = host.count()
    with open(path, "rb") as source, open(args.config, "wb") as target:
        target.write(source.read())
    gateway.send_signal(signal.SIGHUP)
    if new_metric is None:
        if host.wait(is_("NBIRTH"), mark, timeout=2, expected=False) is not None:
            fail("%s: no births when no device or metric changed" % what, "an NBIRTH came")
        born = {}
        with host.lock:
            for m in host.messages[:mark]:
                if is_("DBIRTH")(m):
                    born[m.device] = m
    else:
        born = births_before_data(host, mark, what)
    if args.write_device not in born:
        return
    names = {x.name for x in born[args.write_device].payload.metrics}
    if new_metric is not None and new_metric not in names:
        fail("%s: the DBIRTH has the new metric" % what, sorted(names))
    unchanged = {}
    for device, m in born.items():
        for x in m.payload.metrics:
            if x.name not in args.changing:
                unchanged[x.alias] = "%s %s" % (device, x.name)
    with host.lock:
        after = max([host.messages.index(m, mark) + 1 for m in born.values() if m in host.messages[mark:]] + [mark])
    time.sleep(2)
    with host.lock:
        repeated = {unchanged[x.alias] for m in host.messages[after:] if is_("DDATA")(m)
                    for x in m.payload.metrics if x.alias in unchanged}
    if repeated:
        fail("%s: no DDATA of values that did not change" % what, sorted(repeated))


def run_births(host, gateway):
    """What the births carry, and when; DDATA one per device and scan with
    what changed, and only that."""
    born = births_before_data(host, 0, "at the start")
    if args.write_device not in born:
        return
    aliases = {x.name: x.alias for x in born[args.write_device].payload.metrics}
    changing = {aliases[name] for name in args.changing if name in aliases}

    # One DDATA per device and scan, with every metric that changed: the
    # --changing metrics change at every scan, read by requests of their own.
    mark = host.count()
    end = time.monotonic() + 20
    data = []
    while len(data) < 10 and time.monotonic() < end:
        time.sleep(0.1)
        with host.lock:
            data = [m for m in host.messages[mark:] if is_("DDATA", args.write_device)(m)]
    if len(data) < 10:
        fail("DDATA of %s at every scan" % args.write_device, "%d in 20 s" % len(data))
    for m in data:
        got = {x.alias for x in m.payload.metrics}
        if not changing <= got:
            fail("one DDATA per scan holds every metric that changed", "aliases %s of %s" % (sorted(got), changing))
            break

    # Retained commands are old: not carried out, said once on stderr.
    mark = host.count()
    dcmd = (NODE % "DCMD") + "/" + args.write_device
    write = pb.Payload()
    write.timestamp = int(time.time() * 1000)
    metric = write.metrics.add()
    metric.name = args.write_metric
    metric.int_value = args.write_value
    rebirth = pb.Payload()
    rebirth.timestamp = write.timestamp
    metric = rebirth.metrics.add()
    metric.name = "Node Control/Rebirth"
    metric.datatype = pb.Boolean
    metric.boolean_value = True
    for topic, payload in ((dcmd, write), (dcmd, write), (NODE % "NCMD", rebirth)):
        host.client.publish(topic, payload.SerializeToString(), qos=1, retain=True)
    # A DCMD the desk refuses (a metric that is not writable): said by the
    # device's and the metric's names.
    refused = pb.Payload()
    refused.timestamp = write.timestamp
    metric = refused.metrics.add()
    metric.name = args.changing[0]
    metric.int_value = 1
    host.publish(dcmd, refused.SerializeToString())
    if host.wait(is_("NBIRTH"), mark, timeout=1.5, expected=False) is not None:
        fail("a retained NCMD is ignored", "it brought a rebirth")
    for topic in (dcmd, NODE % "NCMD"):
        host.client.publish(topic, b"", qos=1, retain=True)  # cleared

    # A station lost and back: born again with the values of a whole scan
    # (of each of its scan intervals), no DDATA of it in between.
    mark = host.count()
    os.kill(args.stop_pid, signal.SIGSTOP)
    host.wait(is_("DDEATH", args.stop_device), mark, what="the DDEATH of %s" % args.stop_device)
    mark = host.count()
    os.kill(args.stop_pid, signal.SIGCONT)
    back = host.wait(is_("DBIRTH", args.stop_device), mark, what="the DBIRTH of %s when it answers" % args.stop_device)
    if back is not None:
        nulls = [x.name for x in back.payload.metrics if x.is_null]
        if nulls:
            fail("a DBIRTH after a station's return carries the values read", "null %s" % nulls)

    # Reloads: one that restarts a line and changes no metric (no births),
    # then one that adds a metric to --write-device (its line restarts):
    # the births again, with the new metric read. Neither sends DDATA of
    # what did not change.
    reload(host, gateway, args.restart_with, "after a reload that restarts a line", None)
    reload(host, gateway, args.reload_with, "after a reload that adds a metric", "extra")

    gateway.send_signal(signal.SIGTERM)
    if gateway.wait(timeout=30) != 0:
        fail("cnetgw ends cleanly on SIGTERM", gateway.returncode)


def run_primary_host(host, gateway):
    """Births only while the configured primary host says it is online,
    by the timestamps of its STATE messages."""
    topic = "spBv1.0/STATE/" + args.primary_host
    now = int(time.time() * 1000)

    def state(online, timestamp, host_id=args.primary_host):
        host.client.publish("spBv1.0/STATE/" + host_id, json.dumps({"online": online, "timestamp": timestamp}),
                            qos=1, retain=True)

    # No host yet, then another host online: no birth.
    state(True, now, "another-host")
    if host.wait(is_("NBIRTH"), 0, timeout=3, expected=False) is not None:
        fail("no birth before the primary host is online", "an NBIRTH came")
    mark = host.count()
    state(True, now)
    birth = host.wait(is_("NBIRTH"), mark, what="the NBIRTH once the primary host is online")
    if birth is None:
        return
    births_of_all(host, mark, "after the primary host came online")
    # An older offline changes nothing.
    mark = host.count()
    state(False, now - 1000)
    if host.wait(is_("NDEATH"), mark, timeout=2, expected=False) is not None:
        fail("an older offline STATE is ignored", "an NDEATH came")
    # A fresh offline: the node's NDEATH, and it leaves.
    mark = host.count()
    state(False, now + 1000)
    death = host.wait(is_("NDEATH"), mark, what="the NDEATH when the primary host went offline")
    if death is not None and bd_seq(death.payload) != bd_seq(birth.payload):
        fail("that NDEATH has the NBIRTH's bdSeq", "%s, NBIRTH %s" % (bd_seq(death.payload), bd_seq(birth.payload)))
    # Back (reconnected, the retained offline seen): an older online
    # brings nothing, a fresh one a new session.
    time.sleep(2)
    mark = host.count()
    state(True, now + 500)
    if host.wait(is_("NBIRTH"), mark, timeout=2, expected=False) is not None:
        fail("an older online STATE is ignored", "an NBIRTH came")
    mark = host.count()
    state(True, now + 2000)
    again = host.wait(is_("NBIRTH"), mark, timeout=40, what="the NBIRTH once the primary host is back")
    if again is not None and bd_seq(again.payload) != (bd_seq(birth.payload) + 1) % 256:
        fail("a new session has the next bdSeq", "%s after %s" % (bd_seq(again.payload), bd_seq(birth.payload)))
    # What was read while the host was away follows the births, marked
    # historical, with the times it was read; live data only after it.
    if again is not None:
        data = host.wait(is_("DDATA"), mark, what="DDATA after the births")
        if data is not None:
            past = [x for x in data.payload.metrics if x.is_historical]
            if not past:
                fail("the first DDATA after the births is the history", data.payload)
            elif any(x.timestamp >= again.payload.timestamp for x in past):
                fail("historical metrics have the times they were read, before the birth", data.payload)
    host.client.publish(topic, b"", qos=1, retain=True)
    host.client.publish("spBv1.0/STATE/another-host", b"", qos=1, retain=True)
    gateway.send_signal(signal.SIGTERM)
    if gateway.wait(timeout=30) != 0:
        fail("cnetgw ends cleanly on SIGTERM", gateway.returncode)


sys.exit(main())
