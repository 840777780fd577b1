#!/usr/bin/python3
"""Announces services over multicast DNS with python3-zeroconf until stopped.

Usage: mdns_responder.py --interface ADDR SERVICE...
SERVICE is TYPE|INSTANCE|HOST|ADDRESS|PORT|key=value,key=value
  e.g. _bambu-tunnel._tcp.local.|Workshop-01P00A391820574|bambu-1.local.|198.18.1.2|990|sn=01P00A391820574
Prints "ready" once every service is registered.
"""
import argparse
import signal
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interface", required=True)
    parser.add_argument("services", nargs="+")
    args = parser.parse_args()

    zc = Zeroconf(interfaces=[args.interface], ip_version=IPVersion.V4Only)
    infos = []
    for spec in args.services:
        type_, instance, host, address, port, txt = spec.split("|")
        properties = {}
        for pair in filter(None, txt.split(",")):
            key, _, value = pair.partition("=")
            properties[key] = value
        info = ServiceInfo(type_, instance + "." + type_, addresses=[socket.inet_aton(address)],
                           port=int(port), properties=properties, server=host)
        zc.register_service(info, allow_name_change=False)
        infos.append(info)
    print("ready", flush=True)

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    while not stopping:
        time.sleep(0.1)
    for info in infos:
        zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    sys.exit(main())
