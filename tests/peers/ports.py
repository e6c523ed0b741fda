"""Loopback ports for the private servers of the tests and benchmarks."""

import random
import socket


def free_loopback_ports(count, host="127.0.0.1"):
    """`count` different TCP ports of the loopback address that were free a
    moment ago.  They lie below the kernel's range of ephemeral ports, so
    that no client connection made meanwhile (by a test, a server, a peer)
    can take one as its local port before the server binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral = int(f.read().split()[0])
    population = range(10000, max(ephemeral, 10000 + 4 * count))
    candidates = random.sample(population, min(len(population), 4 * count + 50))
    ports = []
    for port in candidates:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
        ports.append(port)
        if len(ports) == count:
            return ports
    raise RuntimeError(f"no {count} free loopback ports")
