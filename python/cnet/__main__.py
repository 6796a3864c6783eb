"""python3 -m cnet: quick looks at a PLC, with cnetctl's options and output.

    python3 -m cnet read D0 10 --port /dev/ttyUSB0 --baud 19200
    python3 -m cnet read D200 --type f32 --port tcp://10.0.0.5:4001 --format json
    python3 -m cnet write D100 1 2 3 --port /dev/ttyUSB0
    python3 -m cnet watch D100 D101.3 --port /dev/ttyUSB0 --interval 0.5 --count 10

Without --port it talks to the embedded simulator. read prints what cnetctl read prints. Exit codes as cnetctl's:
0, 1 other failure, 2 usage, 3 no answer, 4 answer refused or damaged, 5 port
error, 6 configuration error, 130 Ctrl-C.
"""

import argparse
import json
import sys
import warnings

import cnet

_EXIT = {cnet.NoAnswer: 3, cnet.PlcRefused: 4, cnet.BadAnswer: 4, cnet.PortError: 5, cnet.ConfigError: 6,
         cnet.UsageError: 2}


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m cnet", description="Read and write a Cnet PLC.")
    parser.add_argument("--version", action="version", version=f"cnet {cnet.__version__}")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("-p", "--port", help="serial device, or tcp://HOST:PORT (default: the embedded simulator)")
    common.add_argument("-b", "--baud", type=int, default=9600)
    common.add_argument("--parity", default="none")
    common.add_argument("-s", "--station", type=int, default=1)
    common.add_argument("--retries", type=int, default=3)
    common.add_argument("--timeout", type=int, default=500, help="ms for the first byte of an answer (default 500)")
    common.add_argument("--config", dest="config_file", help="the driver's JSON configuration document")
    common.add_argument("-t", "--type", default="u16", choices=cnet.TYPES)
    common.add_argument("--word-order", default="high-first", choices=("high-first", "low-first"))
    common.add_argument("-f", "--format", default="table", choices=("table", "json", "csv"))
    sub = parser.add_subparsers(dest="command", required=True)
    read = sub.add_parser("read", parents=[common], help="read COUNT values (default 1)")
    read.add_argument("address")
    read.add_argument("count", nargs="?", type=int, default=1)
    write = sub.add_parser("write", parents=[common], help="write the values from ADDRESS on")
    write.add_argument("address")
    write.add_argument("values", nargs="+")
    watch = sub.add_parser("watch", parents=[common], help="print the addresses' changes")
    watch.add_argument("addresses", nargs="+")
    watch.add_argument("-i", "--interval", type=int, default=1000, help="ms from one round to the next")
    watch.add_argument("-c", "--count", type=int, help="stop after N rounds")
    return parser


def _check_count(count):
    if not 1 <= count <= 32767:
        raise cnet.UsageError(f"COUNT: expected a whole number 1 to 32767, got {count}")


def _show(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, float):
        return f"{value:.9g}"
    return str(value)


def _run(args):
    options = dict(baud=args.baud, parity=args.parity, station=args.station, retries=args.retries,
                   timeout=args.timeout / 1000, config_file=args.config_file)
    typed = dict(type=args.type, word_order=args.word_order)
    with cnet.connect(args.port, **options) as plc:
        if args.command == "read":
            # The same table, JSON or CSV as cnetctl's.
            _check_count(args.count)
            sys.stdout.write(plc._c.read_text(args.address, args.count, args.type, args.word_order, None,
                                              args.format))
            plc._warn_late()
        elif args.command == "write":
            # cnetctl's line, or its JSON object.
            values = args.values[0] if args.type == "ascii" else args.values
            n = plc.write(args.address, values, **typed)
            address = cnet._cnet.format_address(args.address)
            unit = "bit" if cnet._is_bit_address(args.address) else "word"
            if args.format == "json":
                print(json.dumps({"address": address, "written": n, "unit": unit, "simulated": plc.simulated},
                                 separators=(",", ":")))
            else:
                print(f"wrote {n} {unit}{'' if n == 1 else 's'} from {address}"
                      f"{' (embedded simulator)' if plc.simulated else ''}")
        else:
            for change in plc.watch(args.addresses, args.interval / 1000, args.count, errors="warn", **typed):
                if args.format == "json":
                    print(json.dumps({"ts": change.time.isoformat(), "address": change.address,
                                      "value": change.value}), flush=True)
                else:
                    print(f"{change.time.strftime('%H:%M:%S.%f')}  {change.address:<8} {_show(change.value)}",
                          flush=True)


def main(argv=None):
    args = _parser().parse_args(argv)
    warnings.simplefilter("always", cnet.LateAnswerWarning)
    warnings.formatwarning = lambda message, *rest: f"cnet: {message}\n"
    try:
        _run(args)
    except KeyboardInterrupt:
        return 130
    except cnet.Error as e:
        print(f"cnet: {e}", file=sys.stderr)
        return next((code for kind, code in _EXIT.items() if isinstance(e, kind)), 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
