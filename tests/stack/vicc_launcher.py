"""Runs Debian's vicc (virtual smart card) with three runtime fixes and one command of our own.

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

The card also answers a command of the test stack's own, for answers of any size:
80 B0 00 00 00 Le1 Le2 (a proprietary class, case 2 with an extended Le) gives Le data
bytes, byte i being i mod 251, then 90 00; Le 0000 asks for 65 536. vpcd frames an answer
with a 16-bit length, so at most 65 533 data bytes and the status word reach pcsc-lite:
a larger Le gets 67 00 alone. Every other command goes to the card as before.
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
LARGE_ANSWER_HEADER = bytes.fromhex("80B00000")
LARGE_ANSWER_PATTERN = 251   # a prime: a block shifted by any power of two shows
MAX_FRAMED_DATA = 65533      # vpcd's 16-bit frame less the status word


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


def _large_answer(msg):
    """The answer to the stack's own command, or None for any other command."""
    if len(msg) != 7 or msg[:4] != LARGE_ANSWER_HEADER or msg[4] != 0:
        return None
    le = int.from_bytes(msg[5:7], "big") or 65536
    if le > MAX_FRAMED_DATA:
        return bytes.fromhex("6700")
    return bytes(i % LARGE_ANSWER_PATTERN for i in range(le)) + bytes.fromhex("9000")


def _with_large_answers(icc_init):
    def init(self, *args, **kwargs):
        icc_init(self, *args, **kwargs)
        execute = self.os.execute

        def answer(msg):
            large = _large_answer(msg)
            return execute(msg) if large is None else large

        self.os.execute = answer
    return init


def main():
    script = os.environ.get("VSTACK_VICC_SCRIPT", "/usr/bin/vicc")
    modules = os.environ.get("VSTACK_VICC_MODULES")
    if modules:
        sys.path.insert(0, modules)
    sys.meta_path.insert(0, _AliasFinder())

    from virtualsmartcard import VirtualSmartcard
    VirtualSmartcard.VirtualICC.connectToPort = staticmethod(_connect_with_retry)
    VirtualSmartcard.VirtualICC.__init__ = _with_large_answers(VirtualSmartcard.VirtualICC.__init__)

    # The main script imports the already patched module from sys.modules.
    sys.argv[0] = script
    runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    main()
