"""The appliance as a cluster: a primary node and further traffic nodes,
each with its own listener, router and brain, in one process.

  - GetClusterInfo (General) answers the description of every node, built
    from the listeners (or what "cluster_set" put there);
  - GetSlaveAuthToken (General) hands out a token for one node; a traffic
    node accepts a connection whose application is "palvero traffic offload
    connection" when its authentication line is such a token for it;
  - "/node_info" (HTTP GET on a fresh connection) answers the node's ID,
    its version hash and its patch hashes as an escaped map.

Control commands (on the primary's channel; "node": N sends any other
command to node N):

  cluster_nodes               node IDs, ports, down or up
  cluster_set {...}           description fields (defaultReceiveNodeChooseMethod,
                              defaultReceiveNodeID, ...), "node_fields" {id:
                              {field: value}}, "omit" [keys], "raw" (the whole
                              description text), "ttl", "token_valid_s",
                              "refuse_tokens", "token_reply" {values},
                              "node_info" {id: {key: value}}
  tokens                      the tokens handed out (node, ttl, uses)
  node_down {node, down_ms?}  the node drops its connections and refuses new
                              ones (the primary dying)
  node_up {node}              it accepts connections again
"""

import copy
import hashlib
import secrets
import threading
import time

from . import escaped, front

OFFLOAD_APPLICATION = "palvero traffic offload connection"
DESCRIPTION_FIELDS = ("defaultReceiveNodeChooseMethod", "defaultReceiveNodeID", "defaultReceiveNodeChooserAddress",
                      "defaultReceiveNodeChooserPort", "masterNodeID", "idleNodeConnectionTimeout")
NODE_FIELDS = ("nodeID", "isEnabled", "canonicalHostname", "port", "isMaster", "timezoneOffset")


def sha512(text):
    return hashlib.sha512(text.encode("latin-1")).hexdigest()


class ClusterState:
    """What the nodes share: the node list, the description overrides, the
    tokens and the "/node_info" answers."""

    def __init__(self, company="", host="127.0.0.1"):
        self.lock = threading.RLock()
        self.company = company
        self.host = host
        self.nodes = []  # Appliance objects, primary first
        self.fields = {}
        self.node_fields = {}
        self.omit = []
        self.raw = None
        self.ttl = 300
        self.token_valid_s = 600.0
        self.refuse_tokens = False
        self.token_reply = {}
        self.node_info_overrides = {}
        self.tokens = {}  # token -> {"node", "issued", "ttl", "uses"}

    @property
    def primary(self):
        return self.nodes[0]

    def node(self, node_id):
        for n in self.nodes:
            if n.router.node_id == int(node_id):
                return n
        raise ValueError("no node %s" % node_id)

    # ---- the description -------------------------------------------------
    def description(self):
        with self.lock:
            if self.raw is not None:
                return self.raw
            primary = self.primary.router.node_id
            d = {"defaultReceiveNodeChooseMethod": 1, "defaultReceiveNodeID": primary,
                 "defaultReceiveNodeChooserAddress": "", "defaultReceiveNodeChooserPort": 0,
                 "masterNodeID": primary, "idleNodeConnectionTimeout": 60}
            d.update(self.fields)
            nodes = []
            for n in self.nodes:
                record = {"nodeID": n.router.node_id, "isEnabled": 1, "canonicalHostname": self.host,
                          "port": n.port, "isMaster": 1 if n is self.primary else 0, "timezoneOffset": 0}
                record.update(self.node_fields.get(str(n.router.node_id), {}))
                nodes.append(record)
            for extra in self.node_fields.get("extra", []):
                nodes.append(dict(extra))
            d["nodes"] = nodes
            for key in self.omit:
                d.pop(key, None)
            return d

    def description_text(self):
        d = self.description()
        if isinstance(d, str):
            return d
        values = {k: str(v) for k, v in d.items() if k != "nodes"}
        texts = []
        for n in d.get("nodes", []):
            texts.append(escaped.map_to_text({k: str(n[k]) for k in NODE_FIELDS if k in n}))
        values["nodes"] = escaped.join_list(texts, ";")
        return escaped.map_to_text(values)

    # ---- tokens ------------------------------------------------------------
    def token_reply_for(self, node_id, gskey):
        """The GetSlaveAuthToken answer's values, or None (no answer)."""
        with self.lock:
            if self.refuse_tokens:
                return None
            token = secrets.token_hex(24)
            self.tokens[token] = {"node": int(node_id), "issued": time.monotonic(), "ttl": self.ttl, "uses": 0}
            values = {"action": "GotSlaveAuthToken", "gskey": gskey, "authToken": token, "nodeID": str(node_id)}
            if self.ttl is not None:
                values["ttl"] = str(self.ttl)
            values.update(self.token_reply)
            return values

    def check_token(self, appliance, line):
        """None when the line is a token for this node, else the refusal."""
        with self.lock:
            entry = self.tokens.get(line)
            if entry is None:
                return "1 Invalid token"
            if entry["node"] != appliance.router.node_id:
                return "1 Token is for another node"
            if time.monotonic() - entry["issued"] > self.token_valid_s:
                return "1 Token has expired"
            entry["uses"] += 1
            return None

    def token_list(self):
        with self.lock:
            return [{"node": e["node"], "ttl": e["ttl"], "uses": e["uses"], "length": len(t)}
                    for t, e in self.tokens.items()]

    # ---- "/node_info" --------------------------------------------------------
    def node_info(self, appliance):
        s = appliance.settings
        with self.lock:
            values = {"nodeID": str(appliance.router.node_id),
                      "version": sha512(s.version + ";" + self.company),
                      "patches": escaped.join_list([sha512(rev + ";;" + self.company)
                                                    for rev in s.patches.values()], ";")}
            values.update(self.node_info_overrides.get(str(appliance.router.node_id), {}))
        body = (escaped.map_to_text(values) + "\n").encode("latin-1")
        head = front.response(200, [("Content-Type", "text/plain"), ("Content-Length", str(len(body))),
                                    ("Connection", "close")])
        return head.replace(b"HTTP/1.1", b"HTTP/1.0", 1) + body

    # ---- control -------------------------------------------------------------
    def control(self, r):
        cmd = r.get("cmd")
        if cmd == "cluster_nodes":
            return {"nodes": [{"node_id": n.router.node_id, "router_id": n.router.router_id, "port": n.port,
                               "down": time.monotonic() < n.down_until} for n in self.nodes]}
        if cmd == "cluster_set":
            with self.lock:
                for key in DESCRIPTION_FIELDS:
                    if key in r:
                        self.fields[key] = r[key]
                if "node_fields" in r:
                    self.node_fields = copy.deepcopy(r["node_fields"])
                if "omit" in r:
                    self.omit = list(r["omit"])
                if "raw" in r:
                    self.raw = r["raw"]
                for key in ("ttl", "token_valid_s", "refuse_tokens"):
                    if key in r:
                        setattr(self, key, r[key])
                if "token_reply" in r:
                    self.token_reply = dict(r["token_reply"])
                if "node_info" in r:
                    self.node_info_overrides = copy.deepcopy(r["node_info"])
                if r.get("reset"):
                    self.fields, self.node_fields, self.omit, self.raw = {}, {}, [], None
            return {"description": self.description_text()}
        if cmd == "tokens":
            return {"tokens": self.token_list()}
        if cmd == "node_down":
            node = self.node(r["node"])
            node.restart(int(r.get("down_ms", 3600000)))
            return {"node": node.router.node_id}
        if cmd == "node_up":
            node = self.node(r["node"])
            with node.lock:
                node.down_until = 0.0
            return {"node": node.router.node_id}
        return None


CLUSTER_COMMANDS = ("cluster_nodes", "cluster_set", "tokens", "node_down", "node_up")
