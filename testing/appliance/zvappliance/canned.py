"""A representative's canned scripts, pushed to the client's feeder as the
service "CannedScripts".

  canned_script {service?, commands, shell_id?, shell?, rep?, token?, csfiles?,
                 allow_elevated?, response_address?}
      "TellCustomerCannedScript": "service" (default "remote_shell"), "gskey"
      (the session's), "shellID" (shell_id, else the offered "guid" of the
      console numbered shell, else of the newest console, else empty),
      "commands", "repGSNumber" (rep, default the console's member),
      "downloadToken" (token, default empty), "responseAddress"
      (response_address, default empty), "allow_elevated" (default "0") and
      "csfiles" (a map given as an object, written as escaped map text;
      default empty).
  canned_abort {service?, shell_id?, shell?}
      "TellCustomerAbort" with "service", "gskey" and "shellID" as above.

Both answer the pushed values and the write's result. The client's reports
("CannedScriptComplete", "TransferComplete") arrive as the brain's "message"
events; its progress goes to the response address, which a "mailbox" records.
The resource files come from ft_serve (root, download_token; hold_after holds
each download mid-file until ft_release) at the session's private value
"brain_file_transfer_server_address".
"""

from . import escaped, shell_console

SERVICE = "CannedScripts"


def _console(appliance, r):
    table = shell_console.consoles(appliance)
    if not table:
        return None
    if "shell" in r:
        return table.get(int(r["shell"]))
    return table[max(table)]


def request_values(appliance, gskey, action, r):
    console = _console(appliance, r)
    if "shell_id" in r:
        shell_id = str(r["shell_id"])
    else:
        shell_id = console.offer.get("guid", "") if console else ""
    values = {"action": action, "service": str(r.get("service", "remote_shell")), "gskey": gskey,
              "shellID": shell_id}
    if action == "TellCustomerCannedScript":
        rep = r.get("rep", console.gsnumber if console else "")
        csfiles = r.get("csfiles", {})
        if isinstance(csfiles, dict):
            csfiles = escaped.map_to_text({str(k): str(v) for k, v in csfiles.items()})
        values.update({"commands": str(r.get("commands", "")), "repGSNumber": str(rep),
                       "downloadToken": str(r.get("token", "")),
                       "responseAddress": str(r.get("response_address", "")),
                       "allow_elevated": str(r.get("allow_elevated", "0")), "csfiles": str(csfiles)})
    return values


def control(appliance, cmd, r):
    actions = {"canned_script": "TellCustomerCannedScript", "canned_abort": "TellCustomerAbort"}
    if cmd not in actions:
        return None
    session = appliance.current()
    if session is None:
        raise ValueError("no session")
    values = request_values(appliance, session.gskey, actions[cmd], r)
    result = appliance.push(SERVICE, values)
    return {"values": values, "result": result}
