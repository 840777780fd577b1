#!/usr/bin/python3
"""Implicit-FTPS server standing in for a Bambu printer's SD card.

TLS from the first byte on the control connection, user "bblp" with the access code
from FTPS_PEER_CODE, PROT C or P data connections, passive mode only. Options make it
answer like a printer in trouble. Every command is echoed as "CMD <line>" (PASS masked)
and every stored file as "STORED <path> <size>".
"""

import argparse
import logging
import os
import sys

from OpenSSL import SSL
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler, TLS_DTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=990)
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--banner-lines", type=int, default=1)
    parser.add_argument("--no-password", action="store_true")
    parser.add_argument("--stor-refuse", type=int, default=0)
    parser.add_argument("--stor-final", type=int, default=0)
    parser.add_argument("--pasv-address", default=None)
    parser.add_argument("--size-offset", type=int, default=0)
    args = parser.parse_args()
    code = os.environ.get("FTPS_PEER_CODE", "12345678")

    users = DummyAuthorizer()
    users.add_user("bblp", code, args.root, perm="elradfmwMT")

    context = SSL.Context(SSL.TLS_SERVER_METHOD)
    context.use_certificate_chain_file(args.cert)
    context.use_privatekey_file(args.key)
    context.set_options(SSL.OP_NO_COMPRESSION)

    class DTP(TLS_DTPHandler):
        def readable(self):
            # Clients such as curl start TLS on the data connection before they send
            # the transfer command; the handshake may go ahead then.
            if not self.receive and not self._initialized and self._ssl_requested:
                return self._ssl_accepting or self._ssl_want_read
            return super().readable()

        def close(self):
            if args.stor_final and self.receive and self.transfer_finished and self._resp:
                # The file is stored as usual but the transfer ends with another reply.
                self._resp = ("%d Transfer aborted by the printer." % args.stor_final,
                              self._resp[1])
            super().close()

    class Handler(TLS_FTPHandler):
        dtp_handler = DTP
        authorizer = users
        ssl_context = context
        passive_ports = None
        masquerade_address = args.pasv_address
        # Answer a wrong password at once; tests need no brute-force delay.
        auth_failed_timeout = 0

        def __init__(self, *a, **k):
            super().__init__(*a, **k)
            # Printers store every file as sent, whatever TYPE says.
            self._current_type = "i"

        def handle(self):
            # Implicit TLS: the greeting follows the handshake.
            self.secure_connection(self.ssl_context)

        def handle_ssl_established(self):
            if args.banner_lines > 1:
                for i in range(args.banner_lines - 1):
                    self.push("220-Bambu test printer line %d\r\n" % (i + 1))
            TLS_FTPHandler.handle(self)

        def pre_process_command(self, line, cmd, arg):
            shown = "PASS ****" if cmd == "PASS" else line
            print("CMD %s" % shown, flush=True)
            if cmd == "EPSV":
                # Printers offer passive mode only.
                self.respond("502 EPSV not implemented.")
                return
            if cmd == "USER" and args.no_password:
                self.authenticated = False
                self.username = arg
                self.respond("230 Login successful.")
                self.authenticated = True
                self.fs = self.abstracted_fs(args.root, self)
                self.fs.root = args.root
                self.fs.cwd = "/"
                return
            if cmd == "STOR" and args.stor_refuse:
                self.respond("%d Could not create file." % args.stor_refuse)
                return
            if cmd == "SIZE" and args.size_offset:
                path = self.fs.ftp2fs(arg)
                if os.path.isfile(path):
                    self.respond("213 %d" % (os.path.getsize(path) + args.size_offset))
                    return
            super().pre_process_command(line, cmd, arg)

        def ftp_PROT(self, line):
            # Printers take PROT without a PBSZ first.
            self._pbsz = True
            super().ftp_PROT(line)

        def on_file_received(self, file):
            print("STORED %s %d" % (file, os.path.getsize(file)), flush=True)

    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    server = FTPServer((args.address, args.port), Handler)
    server.max_cons = 16
    print("ready %s:%d" % (args.address, args.port), flush=True)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
