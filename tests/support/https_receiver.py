#!/usr/bin/python3
"""An HTTPS receiver of the hub's alerts for the tests: https_receiver.py CERT KEY LOG.

Listens on 127.0.0.1 at a free port, which it prints as "port N" once it serves; appends each
request to LOG as one JSON line (method, path, header fields, body in base64) and answers 200
with {"ok":true}, as ntfy and Telegram's Bot API do. A handshake that fails (the hub refusing
the certificate) is written to standard error and answered with nothing.
"""
import base64
import http.server
import json
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def handle_request(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(sys.argv[3], "a", encoding="ascii") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": dict(self.headers.items()),
                                  "body": base64.b64encode(body).decode("ascii")}) + "\n")
        answer = b'{"ok":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_POST = do_PUT = handle_request

    def log_message(self, *_):
        pass


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


main()
