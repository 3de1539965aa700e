"""The control channel of a cluster appliance: the cluster commands of
cluster.py, and every other command for the node that its "node" names (the
primary when it names none)."""

import json

from .cluster import CLUSTER_COMMANDS
from .control import Control


class ClusterControl(Control):
    def __init__(self, state, controls, on_quit):
        super().__init__(state.primary, on_quit)
        self.state = state
        self.controls = controls  # node ID -> Control

    def handle_line(self, line):
        try:
            request = json.loads(line)
            if not isinstance(request, dict):
                raise ValueError("a request is a JSON object")
        except ValueError as e:
            return {"ok": False, "error": "bad request: %s" % e}
        if request.get("cmd") in CLUSTER_COMMANDS:
            answer = {"id": request["id"]} if "id" in request else {}
            try:
                answer.update({"ok": True})
                answer.update(self.state.control(request) or {})
            except Exception as e:
                answer.update({"ok": False, "error": str(e) or repr(e)})
            return answer
        node = request.pop("node", None)
        if node is None:
            return super().handle_line(line)
        control = self.controls.get(int(node))
        if control is None:
            return {"id": request.get("id"), "ok": False, "error": "no node %s" % node}
        return control.handle_line(json.dumps(request))
