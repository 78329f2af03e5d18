# Computes Signature V4 values with botocore for the cases given as JSON on standard input, so the
# tests can compare them with our signer. Nothing is sent anywhere.
import datetime
import json
import sys
from unittest import mock

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def main():
    cases = json.load(sys.stdin)
    out = []
    for c in cases:
        when = datetime.datetime.fromtimestamp(c["time"], datetime.timezone.utc).replace(tzinfo=None)
        cred = Credentials(c["access_key"], c["secret_key"])
        req = AWSRequest(method=c["method"], url=c["url"], headers=c.get("headers", {}),
                         data=c.get("body", "").encode())
        with mock.patch("botocore.auth.get_current_datetime", return_value=when):
            if c["kind"] == "presign":
                botocore.auth.S3SigV4QueryAuth(cred, "s3", c["region"], expires=c["expires"]).add_auth(req)
                out.append(req.url)
            else:
                botocore.auth.S3SigV4Auth(cred, "s3", c["region"]).add_auth(req)
                out.append(req.headers["Authorization"])
    json.dump(out, sys.stdout)


main()
