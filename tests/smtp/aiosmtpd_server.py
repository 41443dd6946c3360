#!/usr/bin/python3
"""A real SMTP server for the client's tests: aiosmtpd on 127.0.0.1, a port the
system picks (printed as the first line on stdout), STARTTLS required, then
AUTH LOGIN required. Each accepted message is parsed with the email package and
appended as one JSON line to --out. Stops when stdin closes or after --lifetime s.
"""
import argparse
import asyncio
import email
import email.utils
import json
import ssl
import sys
import threading
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def latin1(data):
    return data.decode("latin-1") if isinstance(data, (bytes, bytearray)) else data


class Recorder:
    def __init__(self, out):
        self.out = out

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content
        msg = email.message_from_bytes(raw)
        headers = {name: msg.get_all(name) for name in
                   ["Date", "From", "Sender", "To", "Subject", "Message-ID", "MIME-Version",
                    "Content-Type", "Content-Transfer-Encoding", "Cc", "Bcc", "Reply-To", "X-Priority"]}
        record = {
            "helo": session.host_name,
            "tls": session.ssl is not None,
            "login": latin1(session.auth_data.login) if isinstance(session.auth_data, LoginPassword) else None,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "headers": headers,
            "date_parses": email.utils.parsedate_to_datetime(msg["Date"]) is not None,
            "content_type": msg.get_content_type(),
            "charset": msg.get_content_charset(),
            "body": latin1(msg.get_payload(decode=True)),
            "raw": latin1(raw),
        }
        with open(self.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        return "250 2.0.0 Message accepted"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--lifetime", type=float, default=120)
    args = p.parse_args()
    # aiosmtpd 1.4 warns about its own use of a deprecated session field
    warnings.filterwarnings("ignore", category=DeprecationWarning)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode() and auth_data.password == args.password.encode())
        # handled=False: let the server answer a failure with its own 535
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    handler = Recorder(args.out)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(handler, hostname="aiosmtpd.test", tls_context=context, require_starttls=True,
                    auth_required=True, auth_require_tls=True, authenticator=authenticator,
                    auth_exclude_mechanism=["PLAIN"], decode_data=False)

    server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=0))
    print(server.sockets[0].getsockname()[1], flush=True)

    def wait_for_eof():
        sys.stdin.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=wait_for_eof, daemon=True).start()
    loop.call_later(args.lifetime, loop.stop)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
