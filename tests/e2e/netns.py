"""A bare network namespace for tests that need no lab: loopback up, and
whatever links the test adds. Sockets inside it come from lab.ns_socket."""
import os
import socket
import subprocess

from lab import ns_socket


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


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
        s = ns_socket(self.name)
        try:
            s.settimeout(timeout)
            s.connect((host, port))
        except OSError:
            s.close()
            raise
        return s

    def socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM):
        return ns_socket(self.name, family, type)

    def close(self):
        ip("netns", "del", self.name, check=False)


def have_root_and_ip():
    return os.geteuid() == 0 and subprocess.run(["which", "ip"], capture_output=True).returncode == 0
