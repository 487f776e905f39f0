#!/usr/bin/env python3
"""Prints the expected-result table of cidr_test.cpp, computed with Python's ipaddress module.

A text with "/" is read as an interface (address and prefix length, host bits kept); a bare
address gets /32 or /128. Each row: input, parsed?, address bytes in hex, prefix length.
"""
import ipaddress

INPUTS = [
    "192.0.2.7", "2001:db8::1", "::ffff:192.0.2.7", "10.0.0.0/8", "192.0.2.300", "10.0.0.0/33",
    "10.1.2.3/8", "0.0.0.0/0", "255.255.255.255", "255.255.255.255/32", "::", "::/0", "::1",
    "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1::8",
    "1:2:3:4:5:6:7:8:9", "1::2::3", ":1", "1:", "1:::2", "12345::", ":::", "1:2:3:4:5:6:7",
    "::ffff:1.2.3.4/96", "::1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4",
    "1.2.3.4::", "::ffff:1.2.3.04", "::ffff:1.2.3", "01.2.3.4", "0.0.0.0", "1.2.3", "1.2.3.4.5",
    "1..2.3", "1.2.3.4/", "/8", "", " 1.2.3.4", "1.2.3.4 ", "1.2.3.4/ 8", "1.2.3.4/-1",
    "1.2.3.4/+8", "1.2.3.4/8/9", "2001:DB8::ABCD/64", "2001:db8::/129", "2001:db8::/128",
    "fe80::1%", "1.2.3.4%eth0", "::ffff:255.255.255.255", "abcd", "1.2.3.4a", "g::1",
    "2001:db8:0:0:1:0:0:1", "0:0:0:0:0:0:0:0/0", "1.2.3.4/32", "1.2.3.4/33", "256.0.0.1",
    "1.2.3.-4", "0x1.2.3.4", "1:2:3:4:5:6:7:8/64", "::/128",
]


def expect(text):
    try:
        if "/" in text:
            iface = ipaddress.ip_interface(text)
        else:
            addr = ipaddress.ip_address(text)
            iface = ipaddress.ip_interface(f"{text}/{32 if addr.version == 4 else 128}")
    except ValueError:
        return None
    return iface.ip.packed.hex(), iface.network.prefixlen


def cpp(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


for text in INPUTS:
    e = expect(text)
    if e is None:
        print(f"    {{{cpp(text)}, false, \"\", 0}},")
    else:
        print(f"    {{{cpp(text)}, true, \"{e[0]}\", {e[1]}}},")
