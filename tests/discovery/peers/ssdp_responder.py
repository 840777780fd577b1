#!/usr/bin/python3
"""A Bambu printer's SSDP side on UDP port 2021.

Answers every M-SEARCH with a unicast reply describing the printer and, with
--notify, announces itself to the group once a second. Logs each request it hears as
"M-SEARCH from ADDR:PORT". Prints "ready" once listening.
"""
import argparse
import socket
import struct
import sys
import threading
import time

GROUP = "239.255.255.250"
PORT = 2021


def reply(args, kind):
    lines = []
    if kind == "notify":
        lines.append("NOTIFY * HTTP/1.1")
        lines.append("HOST: %s:%d" % (GROUP, PORT))
        lines.append("NT: urn:bambulab-com:device:3dprinter:1")
        lines.append("NTS: ssdp:alive")
    else:
        lines.append("HTTP/1.1 200 OK")
        lines.append("ST: urn:bambulab-com:device:3dprinter:1")
    lines.append("Location: %s" % args.address)
    lines.append("USN: %s" % args.usn)
    if args.name:
        lines.append("DevName.bambu.com: %s" % args.name)
    if args.model:
        lines.append("DevModel.bambu.com: %s" % args.model)
    lines.append("DevConnect.bambu.com: lan")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--usn", required=True)
    parser.add_argument("--name", default="")
    parser.add_argument("--model", default="")
    parser.add_argument("--notify", action="store_true")
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("0.0.0.0", PORT))
    membership = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(args.address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.address))
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.bind((args.address, 0))

    if args.notify:
        def announce():
            while True:
                sock.sendto(reply(args, "notify"), (GROUP, PORT))
                time.sleep(1)
        threading.Thread(target=announce, daemon=True).start()

    print("ready", flush=True)
    while True:
        data, sender = sock.recvfrom(4096)
        if data.startswith(b"M-SEARCH"):
            print("M-SEARCH from %s:%d" % sender, flush=True)
            out.sendto(reply(args, "answer"), sender)


if __name__ == "__main__":
    sys.exit(main())
