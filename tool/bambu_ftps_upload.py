#!/usr/bin/env python3
"""Uploads one job file to the SD card of a Bambu Lab printer over implicit FTPS.

Usage: bambu_ftps_upload.py --host IP --local FILE --remote NAME [--model M] [--timeout S]
The access code comes from the BAMBU_FTPS_PASSWORD environment variable, never from
the command line. Exit code 0 on success, 1 when the transfer failed, 2 on bad usage.
Only the interpreter's own library is used.
"""

import argparse
import ftplib
import os
import socket
import ssl
import sys
import time

PORT = 990
USER = "bblp"
CHUNK = 65536


def remote_name(name):
    """The name a job file gets on the printer's SD card (root folder, .3mf)."""
    name = name.strip()
    if not name:
        return "print.3mf"
    endings = (".gcode.3mf", ".3mf", ".gcode")
    while True:
        lower = name.lower()
        for ending in endings:
            if lower.endswith(ending):
                name = name[: -len(ending)]
                break
        else:
            break
    name = name.replace(" ", "_")
    out = []
    for c in name:
        # Control characters could end an FTP command line; # and % would cut or
        # change a URL.
        if c in '<>:"/\\|?*#%' or ord(c) < 0x20 or ord(c) == 0x7F:
            out.append("_")
        else:
            out.append(c)
    name = "".join(out)
    return (name or "print") + ".3mf"


def is_a1_model(model):
    if not model:
        return False
    normalized = model.upper().replace("BAMBU LAB", "").replace("BAMBU", "").strip()
    return normalized.startswith("A1")


class ImplicitFTP_TLS(ftplib.FTP_TLS):
    """FTP session whose control connection is TLS from the first byte.

    Data connections go to the control connection's host whatever address the PASV
    reply names, and protected ones resume the control connection's TLS session, as
    the printer requires.
    """

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._sock = None

    @property
    def sock(self):
        return self._sock

    @sock.setter
    def sock(self, value):
        if value is not None and not isinstance(value, ssl.SSLSocket):
            value = self.context.wrap_socket(value, server_hostname=self.host)
        self._sock = value

    def ntransfercmd(self, cmd, rest=None):
        host, port = self.makepasv()
        conn = socket.create_connection((self.host, port), self.timeout,
                                        source_address=self.source_address)
        try:
            resp = self.sendcmd(cmd)
            if resp[0] == "2":
                resp = self.getresp()
            if resp[0] != "1":
                raise ftplib.error_reply(resp)
            if self._prot_p:
                conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                                session=self.sock.session)
        except BaseException:
            conn.close()
            raise
        return conn, None

    def makepasv(self):
        untrusted_host, port = ftplib.parse227(self.sendcmd("PASV"))
        return self.host, port


def make_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # The printer presents a self-signed certificate: that is what it speaks.
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    return context


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        sys.stderr.write("%s: error: %s\n" % (self.prog, message))
        sys.exit(2)


def main():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(encoding="utf-8", errors="replace")
        except (AttributeError, ValueError):
            pass

    parser = Parser(prog="bambu_ftps_upload")
    parser.add_argument("--host", required=True)
    parser.add_argument("--local", required=True)
    parser.add_argument("--remote", required=True)
    parser.add_argument("--model", default="")
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()

    password = os.environ.get("BAMBU_FTPS_PASSWORD")
    if password is None:
        parser.error("the access code is required in BAMBU_FTPS_PASSWORD")

    if not os.path.isfile(args.local):
        sys.stderr.write("local file missing: %s\n" % args.local)
        return 2

    name = remote_name(args.remote.rsplit("/", 1)[-1])
    remote = "/" + name
    size = os.path.getsize(args.local)
    a1 = is_a1_model(args.model)

    print("ftps connect %s:%d model=%s tls12=1 prot_c=%d → %s (%d bytes)"
          % (args.host, PORT, args.model or "?", 1 if a1 else 0, remote, size), flush=True)

    ftp = ImplicitFTP_TLS(context=make_context(), timeout=args.timeout)
    try:
        ftp.connect(args.host, PORT, timeout=args.timeout)
        ftp.login(USER, password)
        if a1:
            ftp.prot_c()
        else:
            ftp.prot_p()
        try:
            ftp.delete(remote)
            print("deleted existing %s" % remote, flush=True)
        except ftplib.all_errors as error:
            print("delete skipped: %s" % error, flush=True)

        started = time.monotonic()
        conn = ftp.transfercmd("STOR " + remote)
        try:
            conn.settimeout(args.timeout)
            with open(args.local, "rb") as source:
                while True:
                    chunk = source.read(CHUNK)
                    if not chunk:
                        break
                    conn.sendall(chunk)
        finally:
            conn.close()

        ftp.sock.settimeout(max(args.timeout, 60.0))
        try:
            reply = ftp.getresp()
            if not reply.startswith("2"):
                raise ftplib.error_reply(reply)
            print("STOR confirmed: %s" % reply, flush=True)
        except (ftplib.all_errors + (socket.timeout,)) as error:
            server_size = None
            if isinstance(error, socket.timeout):
                # A reader that timed out refuses every later read: SIZE needs a new one.
                ftp.file = ftp.sock.makefile("r", encoding=ftp.encoding)
            try:
                ftp.sock.settimeout(args.timeout)
                server_size = ftp.size(remote)
            except ftplib.all_errors:
                server_size = None
            if server_size != size:
                raise RuntimeError("STOR incomplete: %s; server_size=%s expected=%d"
                                   % (error, server_size, size))
            print("STOR confirm warning but size ok (%d): %s" % (server_size, error), flush=True)

        try:
            ftp.quit()
        except ftplib.all_errors:
            pass
        elapsed = time.monotonic() - started
        speed = size / 1024 / elapsed if elapsed > 0 else 0
        print("upload ok %s %dB in %.1fs (%.0f KB/s)" % (remote, size, elapsed, speed), flush=True)
        return 0
    except ftplib.error_perm as error:
        sys.stderr.write("FTP permission error: %s\n" % error)
        if str(error).startswith("553"):
            sys.stderr.write("553 = could not create file (SD card missing/full/wrong format).\n")
        return 1
    except Exception as error:  # noqa: BLE001 - every failure becomes one line for the bridge
        sys.stderr.write("FTP upload failed: %s\n" % error)
        return 1
    finally:
        try:
            ftp.close()
        except Exception:  # noqa: BLE001
            pass


if __name__ == "__main__":
    sys.exit(main())
