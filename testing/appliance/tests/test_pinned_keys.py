"""The appliance's stable-key tables of the pinned client's records: their
shape, and the texts it writes and reads with them."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from zvappliance import escaped, pinned_keys  # noqa: E402


class Tables(unittest.TestCase):
    def test_shape(self):
        for name, size in (("pinned_client", 23), ("config", 27), ("deploy_time_info", 9)):
            rows = pinned_keys.TABLES[name]
            with self.subTest(table=name):
                self.assertEqual(len(rows), size)
                self.assertEqual(len({r[0] for r in rows}), size, "keys distinct")
                self.assertEqual(len({r[2] for r in rows}), size, "ordinals distinct")
        self.assertEqual([r[2] for r in pinned_keys.CONFIG_KEYS], list(range(27)))
        self.assertEqual(sorted(r[2] for r in pinned_keys.DEPLOY_KEYS), list(range(9)))

    def test_cn_means_one_thing_per_table(self):
        self.assertEqual(pinned_keys.stats_by_name("cn=box"), {"computerName": "box"})
        self.assertEqual(pinned_keys._by_key(pinned_keys.CONFIG_KEYS)["cn"], "clusterNodes")


class Texts(unittest.TestCase):
    def test_node_text_golden(self):
        node = {"nodeID": 2, "isEnabled": True, "canonicalHostname": "alpha", "port": 443, "isMaster": False,
                "timezoneOffset": -18000}
        text = "canonicalHostname=alpha;isEnabled=1;isMaster=0;nodeID=2;port=443;timezoneOffset=-18000"
        self.assertEqual(pinned_keys.node_text(node), text)
        self.assertEqual(pinned_keys.node_list_text([node]), text.replace(";", "\\;") + ";")
        self.assertEqual(pinned_keys.node_list_text([]), "")

    def test_key_list(self):
        self.assertEqual(pinned_keys.key_list(["uptime", "computerName", "manualProxyInfo", "publicIP"]),
                         "cn;mpi;up;")
        self.assertEqual(pinned_keys.key_list([]), "")

    def test_config_text(self):
        text = pinned_keys.config_text({"statsUpdateAttributes": ["CPU", "uptime"], "connectionType": 2,
                                        "isAdHocSpawningEnabled": True, "clusterPreferredNode": None,
                                        "clusterNodesOptions": {"a": "1"}})
        values = escaped.text_to_map(text)
        self.assertEqual(values, {"sattr": "cpu;up;", "ct": "2", "ahe": "1", "cpn": "", "cno": "a=1"})
        with self.assertRaises(KeyError):
            pinned_keys.config_map({"noSuchAttribute": 1})

    def test_stats_and_deploy_by_name(self):
        upload = escaped.map_to_text({"cn": "box", "up": "77", "mpi": pinned_keys.proxy_text("10.1.2.3:3128"),
                                      "zz": "ignored"})
        named = pinned_keys.stats_by_name(upload)
        self.assertEqual(named, {"computerName": "box", "uptime": "77", "manualProxyInfo": "pl=10.1.2.3:3128"})
        self.assertEqual(pinned_keys.unknown_keys("pinned_client", upload), ["zz"])
        self.assertEqual(pinned_keys.deploy_info_by_name("maxOfflineSecs=0;name=n1"),
                         {"maxOfflineSecs": "0", "name": "n1"})


if __name__ == "__main__":
    unittest.main()
