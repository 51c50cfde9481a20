"""Runs Debian's vicc (virtual smart card) with three runtime fixes.

Usage: python3 -I -B vicc_launcher.py <vicc options>
Environment: VSTACK_VICC_SCRIPT   the installed vicc main script
             VSTACK_VICC_MODULES  directory holding the 'virtualsmartcard' package
             VSTACK_CONNECT_TIMEOUT  seconds to keep retrying the connection to vpcd

1. The package's Python module sits outside the interpreter's search path,
   so the directory is put on sys.path here.
2. The module imports 'Crypto' (PyCrypto's name); Debian ships PyCryptodome
   as 'Cryptodome'. An import hook maps every 'Crypto[.x]' to 'Cryptodome[.x]'
   so each module exists once, under both names.
3. vpcd writes the length prefix and the APDU in two segments; with Nagle on
   its side and delayed ACK on ours every APDU waits ~40 ms. Asking for a
   quick ACK before each receive removes that stall. The kernel clears
   TCP_QUICKACK again after a while, hence before every recv, not once.
"""
import importlib
import importlib.abc
import importlib.util
import os
import runpy
import socket
import sys
import time

ALIAS_FROM = "Crypto"
ALIAS_TO = "Cryptodome"
RETRY_INTERVAL_S = 0.05


class _AliasLoader(importlib.abc.Loader):
    def __init__(self, target):
        self._target = target

    def create_module(self, module_spec):  # noqa: ARG002
        # The real module object is returned, so both names share one instance.
        return importlib.import_module(self._target)

    def exec_module(self, module):
        pass  # already executed under its real name


class _AliasFinder(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path=None, target=None):
        if fullname != ALIAS_FROM and not fullname.startswith(ALIAS_FROM + "."):
            return None
        real = ALIAS_TO + fullname[len(ALIAS_FROM):]
        if importlib.util.find_spec(real) is None:
            return None
        return importlib.util.spec_from_loader(fullname, _AliasLoader(real))


class _QuickAckSocket(socket.socket):
    def recv(self, bufsize, flags=0):
        try:
            self.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        except OSError:
            pass  # a closed socket makes recv itself report the error
        return super().recv(bufsize, flags)


def _connect_with_retry(host, port):
    # vpcd opens its port only once pcscd has loaded the driver; retry for a
    # bounded time instead of failing on the first refused connection.
    deadline = time.monotonic() + float(os.environ.get("VSTACK_CONNECT_TIMEOUT", "10"))
    while True:
        sock = _QuickAckSocket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.connect((host, port))
            return sock
        except OSError:
            sock.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(RETRY_INTERVAL_S)


def main():
    script = os.environ.get("VSTACK_VICC_SCRIPT", "/usr/bin/vicc")
    modules = os.environ.get("VSTACK_VICC_MODULES")
    if modules:
        sys.path.insert(0, modules)
    sys.meta_path.insert(0, _AliasFinder())

    from virtualsmartcard import VirtualSmartcard
    VirtualSmartcard.VirtualICC.connectToPort = staticmethod(_connect_with_retry)

    # The main script imports the already patched module from sys.modules.
    sys.argv[0] = script
    runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    main()
