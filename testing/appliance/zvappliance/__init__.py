"""The project's own test appliance: the support appliance's side of a
client connection (TLS front, gateway handshake lines, router link, streams
and brain services), scripted by tests through a control channel.

Written from what the client's peer is expected to say, and sharing no code
with the client, so that a misreading has to be made twice to pass.
"""
