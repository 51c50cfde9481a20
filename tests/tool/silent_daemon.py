#!/usr/bin/python3
"""A PC/SC daemon's socket that accepts clients and never answers them, for the tool's
--timeout: silent_daemon.py SOCKET. Prints "ready" once it listens; runs until killed."""
import os
import socket
import sys

path = sys.argv[1]
if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(16)
print("ready", flush=True)
clients = []
while True:
    connection, _ = server.accept()
    clients.append(connection)  # kept open, never read from or written to
