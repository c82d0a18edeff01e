#!/usr/bin/python3
"""An S3-style object server on 127.0.0.1 for tests.

It checks AWS Signature Version 4 itself: it rebuilds the canonical request
and the string to sign from what arrives, derives the signing key from the
secret it knows for the access key, and compares signatures. It answers
HEAD and GET of objects with their user metadata, 301 with
"x-amz-bucket-region" to requests signed for another region than the
bucket's, 403 for bad or missing signatures and 404 for missing objects.
Path-style addressing ("/bucket/key").

Usage: test_s3_server.py CONFIG.json
Prints "PORT <n>" once listening. CONFIG holds:
  {"credentials": {"AKID": {"secret": "...", "token": "..."}},
   "buckets": {"name": {"region": "us-east-1", "public": false,
                        "redirect": "" | "always" | "no-header",
                        "objects": {"key": {"body": "text" | "file": "path",
                                            "metadata": {"k": "v"}}}}}}
GET /__requests (unsigned) answers the requests so far as JSON lines.
"""

import datetime
import hashlib
import hmac
import http.server
import json
import os
import socketserver
import sys
import threading
import urllib.parse

EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


def _hmac(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def signing_key(secret, date, region, service):
    key = _hmac(("AWS4" + secret).encode(), date)
    key = _hmac(key, region)
    key = _hmac(key, service)
    return _hmac(key, "aws4_request")


def canonical_query(query):
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    encoded = sorted((urllib.parse.quote(k, safe="-_.~"),
                      urllib.parse.quote(v, safe="-_.~")) for k, v in pairs)
    return "&".join(f"{k}={v}" for k, v in encoded)


def verify(method, raw_path, headers, config):
    """The error (status, code, message) of a request's signature, or None
    and the credential's region."""
    auth = headers.get("authorization")
    if auth is None:
        return None, None
    scheme, _, rest = auth.partition(" ")
    if scheme != "AWS4-HMAC-SHA256":
        return (400, "InvalidRequest", "unsupported scheme"), None
    fields = {}
    for part in rest.split(","):
        name, _, value = part.strip().partition("=")
        fields[name] = value
    try:
        akid, date, region, service, terminal = fields["Credential"].split("/")
        signed_headers = fields["SignedHeaders"].split(";")
        signature = fields["Signature"]
    except (KeyError, ValueError):
        return (400, "AuthorizationHeaderMalformed", "malformed"), None
    known = config.get("credentials", {}).get(akid)
    if known is None:
        return (403, "InvalidAccessKeyId", "unknown access key"), None
    if service != "s3" or terminal != "aws4_request":
        return (400, "AuthorizationHeaderMalformed", "bad scope"), None
    if "host" not in signed_headers or "x-amz-date" not in signed_headers:
        return (400, "AuthorizationHeaderMalformed", "host unsigned"), None
    amz_date = headers.get("x-amz-date", "")
    if not amz_date.startswith(date):
        return (403, "SignatureDoesNotMatch", "date mismatch"), None
    when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
    skew = abs(datetime.datetime.utcnow() - when)
    if skew > datetime.timedelta(minutes=15):
        return (403, "RequestTimeTooSkewed", "request time too skewed"), None
    if known.get("token") is not None:
        if headers.get("x-amz-security-token") != known["token"]:
            return (403, "InvalidToken", "bad session token"), None
        if "x-amz-security-token" not in signed_headers:
            return (403, "AccessDenied", "session token unsigned"), None
    payload_hash = headers.get("x-amz-content-sha256")
    if payload_hash not in (EMPTY_SHA256, "UNSIGNED-PAYLOAD"):
        return (400, "InvalidRequest", "missing x-amz-content-sha256"), None
    path, _, query = raw_path.partition("?")
    canonical_headers = "".join(
        f"{name}:{' '.join(headers.get(name, '').split())}\n"
        for name in signed_headers)
    canonical_request = "\n".join([
        method, path, canonical_query(query), canonical_headers,
        ";".join(signed_headers), payload_hash])
    scope = f"{date}/{region}/{service}/{terminal}"
    string_to_sign = "\n".join([
        "AWS4-HMAC-SHA256", amz_date, scope,
        hashlib.sha256(canonical_request.encode()).hexdigest()])
    expected = hmac.new(signing_key(known["secret"], date, region, service),
                        string_to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, signature):
        return (403, "SignatureDoesNotMatch",
                "The request signature we calculated does not match the "
                "signature you provided."), None
    return None, region


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(body=False)

    def do_GET(self):
        if self.path == "/__requests":
            with self.server.lock:
                text = "".join(json.dumps(r) + "\n"
                               for r in self.server.requests)
            self.send(200, {"Content-Type": "application/json"},
                      text.encode())
            return
        self.answer(body=True)

    def send(self, status, headers, payload=b"", body=True, stream=None):
        self.send_response(status)
        size = os.path.getsize(stream) if stream else len(payload)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if not body:
            return
        if stream:
            with open(stream, "rb") as f:
                while chunk := f.read(1 << 20):
                    self.wfile.write(chunk)
        else:
            self.wfile.write(payload)

    def error(self, status, code, message, body, extra=None):
        xml = (f"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>"
               f"{code}</Code><Message>{message}</Message></Error>").encode()
        headers = {"Content-Type": "application/xml"}
        headers.update(extra or {})
        self.send(status, headers, xml, body)

    def answer(self, body):
        config = self.server.config
        headers = {k.lower(): v for k, v in self.headers.items()}
        raw_path = self.path
        path = raw_path.partition("?")[0]
        bucket_name, _, key = path.lstrip("/").partition("/")
        bucket_name = urllib.parse.unquote(bucket_name)
        key = urllib.parse.unquote(key)
        failure, region = verify(self.command, raw_path, headers, config)
        with self.server.lock:
            self.server.requests.append({
                "method": self.command, "bucket": bucket_name, "key": key,
                "region": region, "signed": "authorization" in headers,
                "host": headers.get("host"),
                "token": headers.get("x-amz-security-token")})
        if failure:
            self.error(*failure, body)
            return
        bucket = config.get("buckets", {}).get(bucket_name)
        if bucket is None:
            self.error(404, "NoSuchBucket", "The bucket does not exist", body)
            return
        if region is None and not bucket.get("public"):
            self.error(403, "AccessDenied", "Access Denied", body)
            return
        redirect = bucket.get("redirect", "")
        home = bucket.get("region", "us-east-1")
        if redirect == "no-header":
            self.error(301, "PermanentRedirect", "Use another endpoint", body)
            return
        if redirect == "always" or (region is not None and region != home):
            target = "eu-west-3" if redirect == "always" else home
            self.error(301, "PermanentRedirect", "Use another endpoint", body,
                       {"x-amz-bucket-region": target})
            return
        entry = bucket.get("objects", {}).get(key)
        if entry is None:
            self.error(404, "NoSuchKey", "The specified key does not exist.",
                       body)
            return
        extra = {f"x-amz-meta-{k}": v
                 for k, v in entry.get("metadata", {}).items()}
        extra["Content-Type"] = "application/octet-stream"
        if "file" in entry:
            self.send(200, extra, body=body, stream=entry["file"])
        else:
            self.send(200, extra, entry.get("body", "").encode(), body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    server = Server(("127.0.0.1", 0), Handler)
    server.config = config
    server.requests = []
    server.lock = threading.Lock()
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
