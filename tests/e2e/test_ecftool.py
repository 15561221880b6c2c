"""vanta-ecf, the settings file tool, run as a program.

Files are built here from the format (each character scrambled with multiplier
41 and offset 90, CR LF line ends, folded checksum 255 - F, then 255).

Run: VANTA_BUILD_DIR=/work/main/build /usr/bin/python3 -m pytest tests/e2e/test_ecftool.py
"""
import os
import subprocess

import pytest

BUILD_DIR = os.environ.get("VANTA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
TOOL = os.path.join(BUILD_DIR, "tools/ecftool/vanta-ecf")


def scramble(text):
    return bytes(((c - 32) * 41 + 90) % 96 + 32 if 32 <= c <= 127 else c for c in text.encode())


def folded(data):
    acc = sum(data) & 0xFFFF
    s = (acc & 0xFF) + (acc >> 8)
    return (s & 0xFF) + (s >> 8)


def ecf(lines):
    text = b"\r\n".join(scramble(line) for line in lines)
    return text + bytes([255 - folded(text), 255])


def run(*args):
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


def settings(cookie="00000000", port="fc01", group="239.255.255.100", poll="15", igmp="120"):
    return ["magic_cookie=" + cookie, "udp_discovery_port=" + port, "multicast_group=" + group,
            "monitor_polling_interval=" + poll, "igmp_report_interval=" + igmp]


def test_create_writes_the_format(tmp_path):
    path = tmp_path / "cfg" / "define.ecf"
    rc, out, _ = run("create", str(path), "--cookie", "1A2B3C4D", "--port", "FC05", "--group", "239.1.2.3",
                     "--poll", "30", "--igmp", "60")
    assert rc == 0
    assert path.read_bytes() == ecf(settings("1a2b3c4d", "fc05", "239.1.2.3", "30", "60"))
    assert "magic_cookie=1a2b3c4d\n" in out and "monitor_polling_interval=30\n" in out

    # Defaults, and an existing file is kept unless --force.
    rc, _, err = run("create", str(path))
    assert rc == 1 and "--force" in err
    assert path.read_bytes() == ecf(settings("1a2b3c4d", "fc05", "239.1.2.3", "30", "60"))
    assert run("create", str(path), "--force")[0] == 0
    assert path.read_bytes() == ecf(settings())


def test_show_reads_a_hand_built_file(tmp_path):
    path = tmp_path / "define.ecf"
    path.write_bytes(ecf(["udp_discovery_port=FC01", "magic_cookie=1a2b", "multicast_group=10.0.0.9",
                          "monitor_polling_interval=12345", "igmp_report_interval=0"]))
    rc, out, _ = run("show", str(path))
    assert rc == 0
    assert out == ("magic_cookie=1a2b0000\n"
                   "udp_discovery_port=fc01 (64513)\n"
                   "multicast_group=10.0.0.9\n"
                   "monitor_polling_interval=1234\n"
                   "igmp_report_interval=0\n")


def test_show_says_when_the_checksum_is_wrong(tmp_path):
    path = tmp_path / "define.ecf"
    good = ecf(settings())
    for bad in (good[:-2], good[:10] + bytes([good[10] ^ 1]) + good[11:], good + b"\r\n"):
        path.write_bytes(bad)
        rc, out, _ = run("show", str(path))
        assert rc == 1 and "checksum wrong" in out
    path.write_bytes(good)
    assert run("show", str(path))[0] == 0


@pytest.mark.parametrize("args", [
    [], ["show"], ["show", "a", "b"], ["frob", "x"],
    ["create", "F", "--cookie", "123456789"], ["create", "F", "--cookie", "xyz"],
    ["create", "F", "--port", "0"], ["create", "F", "--port", "10000"],
    ["create", "F", "--group", "300.1.1.1"], ["create", "F", "--group", "1.2.3"],
    ["create", "F", "--poll", "10000"], ["create", "F", "--igmp", "-1"], ["create", "F", "--poll"],
    ["create", "F", "--bogus", "1"],
])
def test_bad_arguments_print_usage(tmp_path, args):
    args = [str(tmp_path / a) if a == "F" else a for a in args]
    rc, out, err = run(*args)
    assert rc == 2 and "usage: vanta-ecf" in err
    assert not (tmp_path / "F").exists()


def test_create_never_writes_through_a_planted_link(tmp_path):
    """A link planted where a fixed temporary name would be, or in the file's
    own place, leaves the file it points at untouched (the tool runs as root
    from the package's postinst)."""
    victim = tmp_path / "victim"
    victim.write_bytes(b"not a settings file")
    cfg = tmp_path / "cfg"
    cfg.mkdir()
    path = cfg / "define.ecf"
    os.symlink(victim, str(path) + ".tmp")
    assert run("create", str(path))[0] == 0
    assert path.read_bytes() == ecf(settings())
    # A link in the file's place counts as a file: kept without --force,
    # replaced by the new file (not followed) with it.
    other = cfg / "other.ecf"
    os.symlink(victim, other)
    assert run("create", str(other))[0] == 1
    assert run("create", str(other), "--force")[0] == 0
    assert not os.path.islink(other) and other.read_bytes() == ecf(settings())
    assert victim.read_bytes() == b"not a settings file"
    assert sorted(os.listdir(cfg)) == ["define.ecf", "define.ecf.tmp", "other.ecf"]
