"""Network namespaces for the end-to-end tests: create them, run programs in
them and open sockets inside them from this process (Python 3.11 has no
os.setns, so libc's setns is called through ctypes)."""
import contextlib
import ctypes
import os
import socket
import subprocess

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


@contextlib.contextmanager
def entered(name):
    """Runs the body with this thread inside namespace `name`; sockets made
    there stay in it after the thread returns."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
    try:
        _setns(target)
        try:
            yield
        finally:
            _setns(own)
    finally:
        os.close(target)
        os.close(own)


class NetNS:
    """A namespace with loopback up; deleted by close()."""

    def __init__(self, name):
        self.name = name
        ip("netns", "del", name, check=False)
        ip("netns", "add", name)
        self.run("ip", "link", "set", "lo", "up")

    def run(self, *cmd, check=True, **kw):
        return subprocess.run(["ip", "netns", "exec", self.name, *cmd], check=check,
                              capture_output=True, text=True, **kw)

    def popen(self, cmd, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.name, *cmd], **kw)

    def connect(self, host, port, timeout=10.0):
        with entered(self.name):
            return socket.create_connection((host, port), timeout=timeout)

    def socket(self, *args, **kw):
        with entered(self.name):
            return socket.socket(*args, **kw)

    def close(self):
        ip("netns", "del", self.name, check=False)


def have_root_and_ip():
    return os.geteuid() == 0 and subprocess.run(["which", "ip"], capture_output=True).returncode == 0
