#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""wsfocus-onvif through Debian's python3-requests and python3-zeep over
HTTP digest, as onvif-auth-clients-test runs them:

    digest-clients.py [-v] RequestsDigest|ZeepDigest

The service and its simulated PTZ camera are the test's: ONVIF_BASE_URL
(http://127.0.0.1:PORT), the passwords of the accounts "admin"
(Administrator), "operator" (Operator) and "viewer" (User) in
ONVIF_ADMIN_PASSWORD, ONVIF_OPERATOR_PASSWORD, ONVIF_VIEWER_PASSWORD, the
service's digest algorithm in ONVIF_DIGEST_ALGORITHM (SHA-256 or MD5), and
the folder of ONVIF's WSDL files in WSFOCUS_ONVIF_SPECS. What reached the
lens is read from the PTZ simulator over the test's private system bus.
"""

import importlib.util
import os
import re
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import requests
from requests.auth import HTTPDigestAuth

ENV = os.environ
for name in ("ONVIF_BASE_URL", "ONVIF_ADMIN_PASSWORD", "ONVIF_OPERATOR_PASSWORD",
             "ONVIF_VIEWER_PASSWORD", "ONVIF_DIGEST_ALGORITHM"):
    if not ENV.get(name):
        sys.exit(f"{name} is not set: run this file through onvif-auth-clients-test (ctest -L onvif)")

BASE = ENV["ONVIF_BASE_URL"]
DEVICE = BASE + "/onvif/device_service"
IMAGING = BASE + "/onvif/imaging_service"
ALGORITHM = ENV["ONVIF_DIGEST_ALGORITHM"]
TIMEOUT = float(ENV.get("ONVIF_TIMEOUT_S", "15"))
PASSWORDS = {
    "admin": ENV["ONVIF_ADMIN_PASSWORD"],
    "operator": ENV["ONVIF_OPERATOR_PASSWORD"],
    "viewer": ENV["ONVIF_VIEWER_PASSWORD"],
}

SOAP_ENV = "http://www.w3.org/2003/05/soap-envelope"
TER = "http://www.onvif.org/ver10/error"
TIMG = "http://www.onvif.org/ver20/imaging/wsdl"
TT = "http://www.onvif.org/ver10/schema"
HEADERS = {"Content-Type": "application/soap+xml; charset=utf-8"}


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<s:Envelope xmlns:s="{SOAP_ENV}"><s:Body>{body}</s:Body></s:Envelope>').encode()


GET_STATUS = envelope(f'<GetStatus xmlns="{TIMG}"><VideoSourceToken>VideoSource_1'
                      '</VideoSourceToken></GetStatus>')


def move_to(position):
    return envelope(f'<Move xmlns="{TIMG}"><VideoSourceToken>VideoSource_1</VideoSourceToken>'
                    f'<Focus><Absolute xmlns="{TT}"><Position>{position}</Position></Absolute>'
                    '</Focus></Move>')


def session_of(user, case):
    """A requests session that logs in as user by HTTP digest, closed when
    the test case ends, and its auth."""
    session = requests.Session()
    session.auth = HTTPDigestAuth(user, PASSWORDS[user])
    case.addCleanup(session.close)
    return session, session.auth


def post(client, url, body, **extra):
    return client.post(url, data=body, headers={**HEADERS, **extra.pop("headers", {})},
                       timeout=TIMEOUT, **extra)


def digest_params(header):
    """The parameters of a WWW-Authenticate or Authorization header."""
    return {key.lower(): quoted or token
            for key, quoted, token in re.findall(r'(\w+)=(?:"([^"]*)"|([^\s,]*))', header)}


def fault_of(reply):
    """(code, [subcodes], detail text) of a SOAP fault reply, as local names."""
    root = ElementTree.fromstring(reply.content)
    fault = root.find(f"{{{SOAP_ENV}}}Body/{{{SOAP_ENV}}}Fault")
    if fault is None:
        return None
    values = [value.text.split(":")[-1] for value in fault.iter(f"{{{SOAP_ENV}}}Value")]
    detail = fault.find(f"{{{SOAP_ENV}}}Detail/{{{SOAP_ENV}}}Text")
    return values[0], values[1:], detail.text if detail is not None else None


def focus_position(reply):
    root = ElementTree.fromstring(reply.content)
    return float(root.find(f".//{{{TT}}}FocusStatus20/{{{TT}}}Position").text)


def lens_moves():
    """How many Move calls the PTZ simulator has received."""
    out = subprocess.run(
        ["gdbus", "call", "--system", "--dest", "com.orva.PTZ.Coordinator", "--object-path",
         "/org/wsfocus/Simulator", "--method", "org.wsfocus.Simulator.GetCalls"],
        check=True, capture_output=True, text=True, timeout=TIMEOUT).stdout
    return len(re.findall(r"'com\.orva\.PTZ\.Coordinator', 'Move',", out))


class RequestsDigest(unittest.TestCase):
    """python3-requests' HTTPDigestAuth against the service's digest."""

    def accepted_headers(self, user, count):
        """The Authorization headers of count GetStatus calls of one
        session, each answered 200."""
        session, _ = session_of(user, self)
        headers = []
        for _ in range(count):
            reply = post(session, IMAGING, GET_STATUS)
            self.assertEqual(reply.status_code, 200, reply.text)
            headers.append(reply.request.headers["Authorization"])
        return session, headers

    def test_a_session_reuses_its_nonce_with_rising_counts(self):
        _, headers = self.accepted_headers("operator", 4)
        params = [digest_params(header) for header in headers]
        self.assertEqual(len({each["nonce"] for each in params}), 1, f"one nonce for all: {headers}")
        self.assertEqual([each["nc"] for each in params],
                         ["00000001", "00000002", "00000003", "00000004"])
        self.assertEqual({each["algorithm"].upper() for each in params}, {ALGORITHM})

    def test_the_same_authorization_sent_again_is_refused(self):
        # Two requests on one nonce: the first one's count then lies below
        # the highest, which the HTTP library alone would let pass once more.
        session, accepted = self.accepted_headers("operator", 2)
        for header in accepted:
            again = post(requests, IMAGING, GET_STATUS, headers={"Authorization": header})
            self.assertEqual(again.status_code, 401, f"{header} taken twice: {again.text}")
            self.assertNotIn("stale", again.headers["WWW-Authenticate"].lower())
        # The first header dressed so that the HTTP library's reader (no
        # escapes in quoted values, only spaces skipped) finds its own count
        # in a parameter that a reader of quoted strings takes for text, and
        # the service's reader a fresh count 9 further on.
        rest = re.sub(r"nc=00000001", "nc=00000009", accepted[0][len("Digest "):])
        for dressing in ('x="\\", nc=00000001, y=\\"", ', 'x=\t"a, nc=00000001, y=b", '):
            dressed = "Digest " + dressing + rest
            again = post(requests, IMAGING, GET_STATUS, headers={"Authorization": dressed})
            self.assertEqual(again.status_code, 401, f"{dressed!r} taken: {again.text}")
        self.assertEqual(post(session, IMAGING, GET_STATUS).status_code, 200)

    def test_an_unknown_nonce_is_answered_stale_and_the_client_retries(self):
        session, auth = session_of("operator", self)
        self.assertEqual(post(session, IMAGING, GET_STATUS).status_code, 200)
        real = auth._thread_local.chal["nonce"]
        forged = ("0" if real[0] != "0" else "1") + real[1:]
        auth._thread_local.chal["nonce"] = forged
        auth._thread_local.last_nonce = forged
        reply = post(session, IMAGING, GET_STATUS)
        self.assertEqual(reply.status_code, 200, reply.text)
        self.assertEqual(len(reply.history), 1, "one challenge on the way")
        refused = reply.history[0]
        self.assertEqual(refused.status_code, 401)
        self.assertIn(f'nonce="{forged}"', refused.request.headers["Authorization"])
        challenge = digest_params(refused.headers["WWW-Authenticate"])
        self.assertEqual(challenge.get("stale", "").lower(), "true", refused.headers)
        self.assertNotEqual(challenge["nonce"], forged)

    def test_an_answer_for_the_other_algorithm_is_refused(self):
        # The nonce is bound to the path it was issued for.
        challenge = post(requests, IMAGING, GET_STATUS)
        self.assertEqual(challenge.status_code, 401)
        chal = digest_params(challenge.headers["WWW-Authenticate"])
        self.assertEqual(chal["algorithm"].upper(), ALGORITHM)

        def header(algorithm):
            auth = HTTPDigestAuth("operator", PASSWORDS["operator"])
            auth.init_per_thread_state()
            auth._thread_local.chal = {**chal, "algorithm": algorithm}
            return auth.build_digest_header("POST", IMAGING)

        other = "MD5" if ALGORITHM == "SHA-256" else "SHA-256"
        refused = post(requests, IMAGING, GET_STATUS, headers={"Authorization": header(other)})
        self.assertEqual(refused.status_code, 401, refused.text)
        self.assertNotIn("stale", refused.headers["WWW-Authenticate"].lower())
        # The same, answered with the service's own algorithm, is taken.
        taken = post(requests, IMAGING, GET_STATUS, headers={"Authorization": header(ALGORITHM)})
        self.assertEqual(taken.status_code, 200, taken.text)

    def test_a_move_by_an_operator_reaches_the_lens(self):
        session, _ = session_of("operator", self)
        before = lens_moves()
        reply = post(session, IMAGING, move_to(700))
        self.assertEqual(reply.status_code, 200, reply.text)
        self.assertEqual(lens_moves(), before + 1)
        status = post(session, IMAGING, GET_STATUS)
        self.assertEqual(focus_position(status), 700)

    def test_a_move_by_a_user_never_reaches_the_lens(self):
        session, _ = session_of("viewer", self)
        self.assertEqual(post(session, IMAGING, GET_STATUS).status_code, 200,
                         "a User may read the focus")
        before = lens_moves()
        reply = post(session, IMAGING, move_to(300))
        self.assertEqual(reply.status_code, 400, reply.text)
        self.assertEqual(fault_of(reply), ("Sender", ["NotAuthorized"],
                                           "a user of level User may not call Move"))
        self.assertEqual(lens_moves(), before)


class ZeepDigest(unittest.TestCase):
    """zeep with ONVIF's own WSDLs, its session logging in by HTTP digest."""

    @classmethod
    def setUpClass(cls):
        import zeep
        import zeep.transports

        specs = ENV.get("WSFOCUS_ONVIF_SPECS")
        if not specs:
            raise unittest.SkipTest("no ONVIF WSDL files (WSFOCUS_ONVIF_SPECS)")
        # onvif.xsd imports four schemas by web address, and the SOAP
        # envelope's stand-in the XML namespace: validate-replies.py's
        # stand-ins answer them, and anything else remote fails the test.
        validator = ENV["WSFOCUS_REPLY_VALIDATOR"]
        spec = importlib.util.spec_from_file_location("validate_replies", validator)
        standins = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(standins)
        by_address = {
            "https://www.w3.org/2005/05/xmlmime": standins.XMLMIME_STANDIN,
            "https://www.w3.org/2003/05/soap-envelope": standins.SOAP_ENVELOPE_STANDIN,
            "http://docs.oasis-open.org/wsn/b-2.xsd": standins.WSN_STANDIN,
            "https://www.w3.org/2004/08/xop/include": standins.XOP_STANDIN,
            "https://www.w3.org/2001/xml.xsd": XML_NAMESPACE_STANDIN,
        }
        cls.loaded = []

        class LocalOnly(zeep.transports.Transport):
            def load(self, url):
                cls.loaded.append(url)
                if url in by_address:
                    return by_address[url].encode()
                if re.match(r"^[a-z]+://", url) and not url.startswith("file://"):
                    raise AssertionError(f"zeep asked the network for {url}")
                return super().load(url)

        def service(wsdl, binding, user, url):
            session = requests.Session()
            session.auth = HTTPDigestAuth(user, PASSWORDS[user])
            cls.addClassCleanup(session.close)
            transport = LocalOnly(session=session, cache=None, timeout=TIMEOUT,
                                  operation_timeout=TIMEOUT)
            client = zeep.Client(os.path.join(specs, wsdl), transport=transport)
            return client.create_service(binding, url)

        cls.device = service("wsdl/ver10/device/wsdl/devicemgmt.wsdl",
                             "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding", "admin",
                             DEVICE)
        cls.imaging = service("wsdl/ver20/imaging/wsdl/imaging.wsdl",
                              "{http://www.onvif.org/ver20/imaging/wsdl}ImagingBinding",
                              "operator", IMAGING)

    def test_the_wsdls_load_without_the_network(self):
        self.assertTrue(set(self.loaded) >= {"https://www.w3.org/2005/05/xmlmime",
                                             "http://docs.oasis-open.org/wsn/b-2.xsd"},
                        self.loaded)

    def test_get_users_gives_names_and_levels_never_a_password(self):
        users = {user.Username: (user.UserLevel, user.Password) for user in self.device.GetUsers()}
        self.assertEqual(users, {"admin": ("Administrator", None), "operator": ("Operator", None),
                                 "viewer": ("User", None)})

    def test_get_move_options_then_a_move_where_the_lens_goes(self):
        options = self.imaging.GetMoveOptions(VideoSourceToken="VideoSource_1")
        self.assertEqual((options.Absolute.Position.Min, options.Absolute.Position.Max),
                         (0, 1000))
        self.imaging.Move(VideoSourceToken="VideoSource_1",
                          Focus={"Absolute": {"Position": 250}})
        status = self.imaging.GetStatus(VideoSourceToken="VideoSource_1").FocusStatus20
        self.assertEqual(status.Position, 250)
        self.assertEqual(status.MoveStatus, "IDLE")


# The XML namespace's schema, only its xml:lang (the SOAP envelope's
# stand-in imports it by namespace; zeep looks it up by this address).
XML_NAMESPACE_STANDIN = """<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    targetNamespace="http://www.w3.org/XML/1998/namespace">
  <xs:attribute name="lang" type="xs:language"/>
</xs:schema>
"""

if __name__ == "__main__":
    unittest.main()
