"""The stable short keys of the pinned client's three records, as the
appliance reads and writes them: the client's statistics ("thinPinnedStatsUpdate"),
the configuration pushed to it ("thinPinnedConfigUpdate") and the
deploy-time information of its login ("thinPinnedAuthenticate").

Each table row is (key, attribute, ordinal, form). The ordinal is the
attribute's bit in the record's attribute set (the pinned client's count on
from its base item record's 19). The form names the value text:
"text", "bool" ("1"/"0"), "int", "uint", "enum" (signed decimal), "guid" (32
lower-case digits), "map" (escaped map text), "proxy" (the map of pl, pu, pw),
"interfaces", "nodes" (node texts, each escaped and followed by ";"),
"node" (one node text, empty for none), "keys" (pinned client keys in order,
each followed by ";"), "install_mode", "unavailable_reason".

Run as a program it prints the three tables as JSON.
"""

import json

from . import escaped

PINNED_CLIENT_KEYS = [
    ("cn", "computerName", 4, "text"),
    ("hn", "fqdn", 32, "text"),
    ("tn", "thumbnail", 34, "text"),
    ("wg", "workgroup", 46, "text"),
    ("dm", "domain", 45, "text"),
    ("os", "operatingSystem", 35, "text"),
    ("ost", "operatingSystemType", 36, "uint"),
    ("ih", "isHeadless", 37, "bool"),
    ("cu", "consoleUser", 41, "text"),
    ("cpu", "CPU", 42, "text"),
    ("disk", "disk", 43, "map"),
    ("up", "uptime", 44, "int"),
    ("sp", "supportsPassiveConnections", 27, "bool"),
    ("ni", "networkInterfaces", 38, "interfaces"),
    ("im", "installMode", 22, "install_mode"),
    ("ur", "unavailableReason", 33, "unavailable_reason"),
    ("adui", "uniqueId", 50, "guid"),
    ("desc", "description", 52, "text"),
    ("dc", "isDomainController", 53, "bool"),
    ("duid", "domainUniqueId", 54, "guid"),
    ("dn", "distinguishedName", 55, "text"),
    ("ddn", "domainDistinguishedName", 56, "text"),
    ("mpi", "manualProxyInfo", 57, "proxy"),
]

CONFIG_KEYS = [
    ("sattr", "statsUpdateAttributes", 0, "keys"),
    ("aui", "activeStatsUpdateInterval", 1, "int"),
    ("pui", "passiveStatsUpdateInterval", 2, "int"),
    ("tpc", "totalPinnedClientCount", 3, "uint"),
    ("apc", "activePinnedClientCount", 4, "uint"),
    ("mrd", "minimumReconnectDelay", 5, "uint"),
    ("acs", "serverConnectionsPerSecond", 6, "uint"),
    ("rpi", "droneRespawnInterval", 7, "uint"),
    ("pdi", "proxyDetectInterval", 8, "uint"),
    ("ru", "restrictUserUninstall", 9, "bool"),
    ("ct", "connectionType", 10, "enum"),
    ("plp", "passiveListeningPort", 11, "uint"),
    ("mod", "maximumOfflineDays", 12, "uint"),
    ("spf", "serverPingFrequency", 13, "uint"),
    ("pct", "passiveServerCertificate", 14, "text"),
    ("qne", "quavNotificationEnabled", 15, "bool"),
    ("qae", "quavAuthorizationEnabled", 16, "bool"),
    ("qse", "quavScheduleEnabled", 17, "bool"),
    ("cn", "clusterNodes", 18, "nodes"),
    ("cncm", "clusterNodesChooseMethod", 19, "text"),
    ("cno", "clusterNodesOptions", 20, "map"),
    ("cpn", "clusterPreferredNode", 21, "node"),
    ("sct", "serverConnectionThreshold", 22, "uint"),
    ("scb", "serverConnectionBalloon", 23, "uint"),
    ("vod", "serverConnectionCount", 24, "uint"),
    ("ics", "isClusteringSupported", 25, "bool"),
    ("ahe", "isAdHocSpawningEnabled", 26, "bool"),
]

DEPLOY_KEYS = [
    ("comments", "comments", 2, "text"),
    ("publicSite", "publicSiteAddress", 3, "text"),
    ("quavGroup", "quavGroupTypeAndCodeName", 4, "text"),
    ("name", "name", 0, "text"),
    ("tag", "tag", 1, "text"),
    ("attended_sap", "attendedSupportAccessPolicyCodeName", 5, "text"),
    ("unattended_sap", "unattendedSupportAccessPolicyCodeName", 6, "text"),
    ("quavPolicy", "quavPolicyCodeName", 7, "text"),
    ("maxOfflineSecs", "maxOfflineSecs", 8, "int"),
]

TABLES = {"pinned_client": PINNED_CLIENT_KEYS, "config": CONFIG_KEYS, "deploy_time_info": DEPLOY_KEYS}

NODE_KEYS = ("canonicalHostname", "isEnabled", "isMaster", "nodeID", "port", "timezoneOffset")


def _by_attribute(table):
    return {attribute: key for key, attribute, _, _ in table}


def _by_key(table):
    return {key: attribute for key, attribute, _, _ in table}


def node_text(node):
    """One node as its text; node is a dict by the six long keys (booleans
    and numbers as Python values or texts)."""
    values = {}
    for k in NODE_KEYS:
        v = node.get(k, 0 if k not in ("canonicalHostname",) else "")
        if isinstance(v, bool):
            v = "1" if v else "0"
        values[k] = str(v)
    return escaped.map_to_text(values)


def node_list_text(nodes):
    return escaped.join_list([node_text(n) for n in nodes], ";")


def parse_node_text(text):
    return escaped.text_to_map(text)


def key_list(attributes):
    """The "sattr" text of pinned client attribute names; names without a
    key are left out."""
    keys = _by_attribute(PINNED_CLIENT_KEYS)
    return "".join(k + ";" for k in sorted({keys[a] for a in attributes if a in keys}))


def proxy_text(pl, user="", password=""):
    values = {"pl": pl}
    if user:
        values["pu"] = user
    if password:
        values["pw"] = password
    return escaped.map_to_text(values)


def _value_text(form, value):
    if form == "bool":
        return "1" if value in (True, 1, "1") else "0"
    if form == "nodes":
        return node_list_text(value) if isinstance(value, list) else str(value)
    if form == "node":
        if value is None:
            return ""
        return node_text(value) if isinstance(value, dict) else str(value)
    if form == "keys":
        return key_list(value) if isinstance(value, (list, tuple, set)) else str(value)
    if form == "map":
        return escaped.map_to_text(value) if isinstance(value, dict) else str(value)
    return str(value)


def config_map(values):
    """Configuration values by attribute name to the stable-key map; values
    may be Python values or finished texts."""
    table = {attribute: (key, form) for key, attribute, _, form in CONFIG_KEYS}
    out = {}
    for attribute, value in values.items():
        if attribute not in table:
            raise KeyError("no stable key for configuration attribute " + attribute)
        key, form = table[attribute]
        out[key] = _value_text(form, value)
    return out


def config_text(values):
    return escaped.map_to_text(config_map(values))


def _named(table, text_or_map):
    values = escaped.text_to_map(text_or_map) if isinstance(text_or_map, str) else text_or_map
    names = _by_key(table)
    return {names[k]: v for k, v in values.items() if k in names}


def stats_by_name(text_or_map):
    """A statistics upload (escaped map text or its map) by attribute name;
    keys of no table are dropped."""
    return _named(PINNED_CLIENT_KEYS, text_or_map)


def deploy_info_by_name(text_or_map):
    return _named(DEPLOY_KEYS, text_or_map)


def unknown_keys(table_name, text_or_map):
    values = escaped.text_to_map(text_or_map) if isinstance(text_or_map, str) else text_or_map
    known = _by_key(TABLES[table_name])
    return sorted(k for k in values if k not in known)


def tables_json():
    return json.dumps({name: [list(row) for row in rows] for name, rows in TABLES.items()}, sort_keys=True)


if __name__ == "__main__":
    print(tables_json())
