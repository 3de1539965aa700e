"""The cluster module against cases written out by hand: the node and
description text forms of "GetClusterInfo", the traffic-node tokens and
the "/node_info" answer."""

import hashlib
import os
import sys
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from zvappliance import escaped  # noqa: E402
from zvappliance.cluster import ClusterState  # noqa: E402


def fake_node(node_id, port, version="9.9.9;99999;2026-12-01;", patches=None):
    return types.SimpleNamespace(router=types.SimpleNamespace(node_id=node_id, router_id=4095 + node_id), port=port,
                                 settings=types.SimpleNamespace(version=version, patches=patches or {}),
                                 down_until=0.0)


class Description(unittest.TestCase):
    def setUp(self):
        self.state = ClusterState("acme", "127.0.0.1")
        self.state.nodes = [fake_node(1, 443), fake_node(2, 444)]

    def test_text_form(self):
        self.state.control({"cmd": "cluster_set", "node_fields": {"2": {"timezoneOffset": -5,
                                                                        "canonicalHostname": "a;b"}}})
        text = self.state.description_text()
        self.assertEqual(
            text,
            "defaultReceiveNodeChooseMethod=1;defaultReceiveNodeChooserAddress=;defaultReceiveNodeChooserPort=0;"
            "defaultReceiveNodeID=1;idleNodeConnectionTimeout=60;masterNodeID=1;nodes="
            "canonicalHostname=127.0.0.1\\\\\\;isEnabled=1\\\\\\;isMaster=1\\\\\\;nodeID=1\\\\\\;port=443\\\\\\;"
            "timezoneOffset=0\\;"
            "canonicalHostname=a\\\\\\\\\\\\\\;b\\\\\\;isEnabled=1\\\\\\;isMaster=0\\\\\\;nodeID=2\\\\\\;port=444\\\\\\;"
            "timezoneOffset=-5\\;")
        nodes = escaped.split_list(escaped.text_to_map(text)["nodes"])
        self.assertEqual(escaped.text_to_map(nodes[1])["canonicalHostname"], "a;b")

    def test_omit_and_raw(self):
        self.state.control({"cmd": "cluster_set", "omit": ["idleNodeConnectionTimeout"]})
        self.assertNotIn("idleNodeConnectionTimeout", escaped.text_to_map(self.state.description_text()))
        self.state.control({"cmd": "cluster_set", "raw": "masterNodeID=9"})
        self.assertEqual(self.state.description_text(), "masterNodeID=9")
        self.state.control({"cmd": "cluster_set", "reset": True})
        self.assertIn("idleNodeConnectionTimeout=60", self.state.description_text())


class Tokens(unittest.TestCase):
    def test_token_is_for_one_node(self):
        state = ClusterState()
        state.nodes = [fake_node(1, 443), fake_node(2, 444), fake_node(3, 445)]
        reply = state.token_reply_for("2", "GSKEY")
        self.assertEqual(reply["gskey"], "GSKEY")
        self.assertEqual(reply["ttl"], "300")
        token = reply["authToken"]
        self.assertEqual(state.check_token(state.nodes[2], token), "1 Token is for another node")
        self.assertIsNone(state.check_token(state.nodes[1], token))
        self.assertEqual(state.check_token(state.nodes[1], "guess"), "1 Invalid token")
        self.assertEqual(state.token_list()[0]["uses"], 1)
        state.control({"cmd": "cluster_set", "ttl": None})
        self.assertNotIn("ttl", state.token_reply_for("2", "K"))
        state.control({"cmd": "cluster_set", "refuse_tokens": True})
        self.assertIsNone(state.token_reply_for("2", "K"))


class NodeInfo(unittest.TestCase):
    def test_answer(self):
        state = ClusterState("acme")
        node = fake_node(3, 445, patches={"linux": "100"})
        state.nodes = [fake_node(1, 443), node]
        answer = state.node_info(node)
        head, body = answer.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"))
        self.assertIn(b"Content-Length: %d" % len(body), head)
        values = escaped.text_to_map(body.decode().rstrip("\n"))
        self.assertEqual(values["nodeID"], "3")
        # The version hash: SHA-512 of the version text, ";" and the company.
        self.assertEqual(values["version"], hashlib.sha512(b"9.9.9;99999;2026-12-01;;acme").hexdigest())
        self.assertEqual(escaped.split_list(values["patches"]), [hashlib.sha512(b"100;;acme").hexdigest()])


if __name__ == "__main__":
    unittest.main()
