#!/usr/bin/python3
"""A stand-in for the REST side of Azure IoT Hub (file upload) and the Device Provisioning
Service, over HTTPS, for the e2e tests. It checks the SAS authorization of every signed request
against --key (the signature must cover the sr text the token carries, as the services check
it), answers upload SAS URIs that point at a local Azurite (blob SAS made here, stdlib HMAC),
records completion notices, and plays registrations chosen by the registration id:
  dev-ok     first lookup 429 (Retry-After: 2), then "assigning" (Retry-After: 1), then
             "assigned" to hub.example.net
  dev-noop   the register answer carries no operationId
  dev-slow   "assigning" for ever, without Retry-After
  dev-wait*  "assigning" for ever, each time with Retry-After: 3600
  dev-silent* the register request is read and never answered
Like the service, it requires the register request's authorization on the status requests too.
A blob whose name starts with "silent-" is put here instead of Azurite, and never answered.
Prints one JSON line per request: method, path, authorized (true/false/null) and body; a
request never answered is printed once read.

  azure-rest.py --port P --cert C --key-file K --cafile CA --key DEVICEKEY --azurite BASE [--key-name N]
The hub's name is the Host header as sent (host:port here); a device key's token must name
"{hub}/devices/{deviceId}", a token of the policy --key-name the hub alone.
"""
import argparse
import base64
import datetime
import hashlib
import hmac
import json
import ssl
import threading
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler

import loopback

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--cert", required=True)
parser.add_argument("--key-file", required=True)
parser.add_argument("--cafile", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--azurite", required=True)
parser.add_argument("--key-name", default="")
args = parser.parse_args()

# Azurite's documented development account (a public key, not a secret).
ACCOUNT = "devstoreaccount1"
ACCOUNT_KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
CONTAINER = "devuploads"
SV = "2020-12-06"
lookups = {}


def storage_sig(text):
    return base64.b64encode(hmac.new(base64.b64decode(ACCOUNT_KEY), text.encode(), hashlib.sha256).digest()).decode()


def sas_times():
    now = datetime.datetime.now(datetime.timezone.utc)
    f = "%Y-%m-%dT%H:%M:%SZ"
    return (now - datetime.timedelta(minutes=5)).strftime(f), (now + datetime.timedelta(hours=1)).strftime(f)


def blob_sas(blob):
    st, se = sas_times()
    sts = "\n".join(["rcw", st, se, f"/blob/{ACCOUNT}/{CONTAINER}/{blob}", "", "", "https,http", SV, "b",
                     "", "", "", "", "", "", ""])
    return "?" + urllib.parse.urlencode(dict(sv=SV, st=st, se=se, sr="b", sp="rcw", spr="https,http",
                                             sig=storage_sig(sts)))


def create_container():
    st, se = sas_times()
    sts = "\n".join([ACCOUNT, "racwdl", "b", "sco", st, se, "", "https,http", SV, ""]) + "\n"
    q = urllib.parse.urlencode(dict(sv=SV, ss="b", srt="sco", sp="racwdl", st=st, se=se, spr="https,http",
                                    sig=storage_sig(sts)))
    request = urllib.request.Request(f"{args.azurite}/{ACCOUNT}/{CONTAINER}?restype=container&{q}", method="PUT",
                                     data=b"")
    try:
        urllib.request.urlopen(request, context=ssl.create_default_context(cafile=args.cafile))
    except urllib.error.HTTPError as e:
        if e.code != 409:
            raise


def authorized(header, resource, key_name):
    """Whether the SharedAccessSignature header signs `resource` with the device key. As the
    services do, the resource is compared decoded and the signature checked over the sr text."""
    if not header or not header.startswith("SharedAccessSignature "):
        return False
    fields = dict(p.split("=", 1) for p in header[len("SharedAccessSignature "):].split("&"))
    if urllib.parse.unquote(fields.get("sr", "")) != resource or fields.get("skn", "") != key_name:
        return False
    if int(fields.get("se", "0")) < datetime.datetime.now(datetime.timezone.utc).timestamp():
        return False
    mac = hmac.new(base64.b64decode(args.key), f"{fields['sr']}\n{fields['se']}".encode(), hashlib.sha256).digest()
    return hmac.compare_digest(urllib.parse.quote(base64.b64encode(mac).decode(), safe=""), fields.get("sig", ""))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def never_answer(self, auth, body):
        print(json.dumps({"method": self.command, "path": self.path, "authorized": auth, "body": body,
                          "answer": "never"}), flush=True)
        threading.Event().wait()

    def handle_request(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        path = urllib.parse.urlparse(self.path).path
        parts = path.strip("/").split("/")
        auth, code, answer, retry_after = None, 200, {}, None
        if parts[0] == "silent":
            self.never_answer(auth, f"{len(raw)} bytes")
        body = raw.decode()
        if len(parts) >= 3 and parts[0] == "devices" and parts[2] == "files":
            # A device key's token names the device; a shared-access policy's names the hub.
            hub = self.headers.get("Host", "")
            resource = f"{hub}/devices/{urllib.parse.unquote(parts[1])}" if not args.key_name else hub
            auth = authorized(self.headers.get("Authorization"), resource, args.key_name)
            if not auth:
                code, answer = 401, {"Message": "unauthorized"}
            elif path.endswith("/notifications"):
                notice = json.loads(body)
                # The hub refuses the success notice of this blob, so the failure notice must follow.
                refused = notice["isSuccess"] and notice["correlationId"] == "corr-refused-notice.txt"
                code, answer = (500, {"Message": "notice refused"}) if refused else (204, {})
            else:
                blob = json.loads(body)["blobName"]
                host = f"{hub}/silent" if blob.startswith("silent-") else args.azurite.split("//")[1] + "/" + ACCOUNT
                answer = {"correlationId": "corr-" + blob, "hostName": host,
                          "containerName": CONTAINER, "blobName": blob, "sasToken": blob_sas(blob)}
        elif len(parts) >= 3 and parts[1] == "registrations":
            scope, reg = parts[0], parts[2]
            # Every request of a registration carries the register request's authorization.
            auth = authorized(self.headers.get("Authorization"), f"{scope}/registrations/{reg}", "registration")
            if not auth:
                code, answer = 401, {"errorCode": 401002, "message": "unauthorized"}
            elif len(parts) == 3:  # the device registration status
                answer = {"registrationId": reg, "status": "assigned", "assignedHub": "hub.example.net"}
            elif parts[3] == "register":
                if reg.startswith("dev-silent"):
                    self.never_answer(auth, body)
                elif reg == "dev-noop":
                    answer = {"status": "failed"}
                else:
                    answer = {"operationId": "op-" + reg, "status": "assigning"}
            elif parts[3] == "operations":
                n = lookups[reg] = lookups.get(reg, 0) + 1
                if reg == "dev-ok" and n == 1:
                    code, answer, retry_after = 429, {"message": "throttled"}, "2"
                elif reg == "dev-ok" and n == 2:
                    answer, retry_after = {"operationId": "op-dev-ok", "status": "assigning"}, "1"
                elif reg == "dev-ok":
                    answer = {"operationId": "op-dev-ok", "status": "assigned", "registrationState": {
                        "registrationId": reg, "assignedHub": "hub.example.net", "deviceId": reg, "status": "assigned",
                        "substatus": "initialAssignment", "etag": "e1"}}
                else:
                    answer = {"operationId": "op-" + reg, "status": "assigning"}
                    retry_after = "3600" if reg.startswith("dev-wait") else None
        else:
            code, answer = 404, {"message": "no such endpoint"}
        print(json.dumps({"method": self.command, "path": self.path, "authorized": auth, "body": body}), flush=True)
        data = json.dumps(answer).encode() if code != 204 else b""
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        if retry_after:
            self.send_header("Retry-After", retry_after)
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = handle_request

    def log_message(self, *a):
        pass


create_container()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key_file)
loopback.serve_forever(
    loopback.http_servers(args.port, Handler, lambda sock: context.wrap_socket(sock, server_side=True)))
