#!/usr/bin/env python3
"""The project's test appliance. Starts on 127.0.0.1 with a port chosen at
run time and prints one JSON line: its port, its CA certificate (PEM and
DER) and its control socket. Then it is scripted by JSON lines on standard
input (answers on standard output) or on the control socket; it ends on
"quit", at the end of standard input, or after --lifetime seconds. With
--end-sessions-at-exit it ends its customer sessions first, so their
clients end with it.

  python3 testing/appliance/appliance.py [--session-key KEY] [--port N] [--nodes N]

Accepted session keys also come one a line from the environment variable
ZV_APPLIANCE_SESSION_KEYS, which only the same user can read (a command
line is readable by everyone); it is taken out of the environment its own
children get.

With --nodes N above 1 it is a cluster: the primary and N-1 traffic nodes
(node IDs and router IDs counting up from --node-id and --router-id), each
with a listener of its own; the first line then also lists "nodes".
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zvappliance.cluster import ClusterState  # noqa: E402
from zvappliance.cluster_control import ClusterControl  # noqa: E402
from zvappliance.control import Control  # noqa: E402
from zvappliance.core import Appliance  # noqa: E402


SESSION_KEYS_VARIABLE = "ZV_APPLIANCE_SESSION_KEYS"


def parse_args(argv):
    p = argparse.ArgumentParser(description="test appliance for the support client")
    p.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1 (0: chosen at run time)")
    p.add_argument("--workdir", help="directory for the CA and the control socket (default: a new one)")
    p.add_argument("--session-key", action="append", default=[], help="an accepted session key (default: any)")
    p.add_argument("--version", default="9.9.9;99999;2026-12-01;", help="the version text of the first line")
    p.add_argument("--patch", action="append", default=[], metavar="PLATFORM=REVISION",
                   help="an entry of the patch map of the first line")
    p.add_argument("--heartbeat-limit", type=int, default=30)
    p.add_argument("--ping-interval", type=float, default=10.0, help="seconds between PINGs on a link (0: none)")
    p.add_argument("--node-id", type=int, default=1)
    p.add_argument("--router-id", type=int, default=4096)
    p.add_argument("--gskey", help="a fixed gateway session key (default: random per session)")
    p.add_argument("--server-time-ms", type=int, help="a fixed server_timestamp_ms (default: the clock)")
    p.add_argument("--first-session-number", type=int, default=1)
    p.add_argument("--lifetime", type=float, default=3600.0, help="seconds before it ends by itself")
    p.add_argument("--end-session-after", type=float, default=0.0,
                   help="end each session by itself this many seconds after it is prepared (0: never)")
    p.add_argument("--no-stdin", action="store_true", help="do not read control lines from standard input")
    p.add_argument("--end-sessions-at-exit", action="store_true",
                   help="end every customer session (as end_session does) before it stops, however it ends")
    p.add_argument("--nodes", type=int, default=1, help="nodes of the cluster, the primary included")
    p.add_argument("--company", default="", help="the company text of the version hashes of /node_info")
    p.add_argument("--node-host", default="127.0.0.1", help="the host name the cluster description gives every node")
    p.add_argument("--cert-name", action="append", default=[], help="a further DNS name of the server certificate")
    args = p.parse_args(argv)
    from_environment = os.environ.pop(SESSION_KEYS_VARIABLE, None)
    if from_environment is not None:
        args.session_key += [key for key in from_environment.split("\n") if key]
    return args


def main(argv=None):
    args = parse_args(argv)
    own_dir = args.workdir is None
    workdir = args.workdir or tempfile.mkdtemp(prefix="zv_appliance_")
    os.makedirs(workdir, exist_ok=True)
    done = threading.Event()
    state = None
    server = None
    try:
        state = ClusterState(args.company, args.node_host)
        appliance = Appliance(args, workdir, cluster=state)
        state.nodes.append(appliance)
        for i in range(1, max(1, args.nodes)):
            node_args = argparse.Namespace(**vars(args))
            node_args.node_id = args.node_id + i
            node_args.router_id = args.router_id + i
            node_args.port = 0
            state.nodes.append(Appliance(node_args, workdir, certificates=appliance.certificates, cluster=state))
        controls = {n.router.node_id: Control(n, done.set) for n in state.nodes}
        control = ClusterControl(state, controls, done.set)
        control_path = os.path.join(workdir, "control.sock")
        if os.path.exists(control_path):
            os.unlink(control_path)
        server = control.serve_unix(control_path)
        for node in state.nodes:
            node.start()
        print(json.dumps({"port": appliance.port, "cacert": appliance.cacert, "cacert_der": appliance.cacert_der,
                          "control": control_path, "workdir": workdir,
                          "nodes": [{"node_id": n.router.node_id, "port": n.port} for n in state.nodes]}),
              flush=True)
        if not args.no_stdin:
            control.serve_stdin(done.set)
        done.wait(args.lifetime)
        return 0
    except Exception as e:
        print(json.dumps({"error": str(e)}), flush=True)
        return 1
    finally:
        if args.end_sessions_at_exit:
            for node in (state.nodes if state is not None else []):
                node.end_sessions()
        for node in (state.nodes if state is not None else []):
            node.stop()
        if server is not None:
            server.close()
        if own_dir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
