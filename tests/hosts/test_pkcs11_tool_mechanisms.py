"""OpenSC's pkcs11-tool signs, verifies and digests with every mechanism the
token announces and the fake's keys can serve; plain OpenSSL checks each
signature on its own."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import signing_hosts as sh  # noqa: E402
import zorvhost  # noqa: E402

DATA = b"The quick brown fox signs through a remote key.\n" * 40


def hex_id(cid):
    return zorvhost.hex_id(cid)


# (mechanism, credential, extra pkcs11-tool arguments, what is signed, how
# OpenSSL checks it). What is signed: "data" (the message), or a digest
# name: the digest of the message ("raw:sha256") or its DigestInfo
# ("digestinfo:sha256").
RSA_CASES = [
    ("SHA1-RSA-PKCS", sh.RSA, [], "data", ("pkcs1", "sha1")),
    ("SHA256-RSA-PKCS", sh.RSA, [], "data", ("pkcs1", "sha256")),
    ("SHA384-RSA-PKCS", sh.RSA, [], "data", ("pkcs1", "sha384")),
    ("SHA512-RSA-PKCS", sh.RSA, [], "data", ("pkcs1", "sha512")),
] + [
    ("RSA-PKCS", sh.RSA, [], "digestinfo:" + h, ("recover", h))
    for h in ("sha1", "sha224", "sha256", "sha384", "sha512", "sha3_224", "sha3_256", "sha3_384", "sha3_512")
]

PSS_CASES = [
    ("SHA1-RSA-PKCS-PSS", sh.PSS, ["--mgf", "MGF1-SHA1", "--salt-len", "20"], "data", ("pss", "sha1", "sha1", 20)),
    ("SHA256-RSA-PKCS-PSS", sh.PSS, ["--mgf", "MGF1-SHA256", "--salt-len", "32"], "data",
     ("pss", "sha256", "sha256", 32)),
    ("SHA256-RSA-PKCS-PSS", sh.PSS, ["--mgf", "MGF1-SHA256", "--salt-len", "0"], "data",
     ("pss", "sha256", "sha256", 0)),
    ("SHA384-RSA-PKCS-PSS", sh.PSS, ["--mgf", "MGF1-SHA384", "--salt-len", "48"], "data",
     ("pss", "sha384", "sha384", 48)),
    ("SHA512-RSA-PKCS-PSS", sh.PSS, ["--mgf", "MGF1-SHA512", "--salt-len", "64"], "data",
     ("pss", "sha512", "sha512", 64)),
    ("RSA-PKCS-PSS", sh.PSS, ["--hash-algorithm", "SHA-1", "--mgf", "MGF1-SHA1", "--salt-len", "20"], "raw:sha1",
     ("pss", "sha1", "sha1", 20)),
    ("RSA-PKCS-PSS", sh.PSS, ["--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256", "--salt-len", "32"],
     "raw:sha256", ("pss", "sha256", "sha256", 32)),
    ("RSA-PKCS-PSS", sh.PSS, ["--hash-algorithm", "SHA384", "--mgf", "MGF1-SHA384", "--salt-len", "48"],
     "raw:sha384", ("pss", "sha384", "sha384", 48)),
    ("RSA-PKCS-PSS", sh.PSS, ["--hash-algorithm", "SHA512", "--mgf", "MGF1-SHA512", "--salt-len", "64"],
     "raw:sha512", ("pss", "sha512", "sha512", 64)),
]

EC_CASES = [
    (m, cred, [], "data", ("ecdsa", h))
    for cred in (sh.EC256, sh.EC384)
    for m, h in (("ECDSA-SHA1", "sha1"), ("ECDSA-SHA256", "sha256"), ("ECDSA-SHA384", "sha384"),
                 ("ECDSA-SHA512", "sha512"))
] + [
    ("ECDSA", sh.EC256, [], "raw:sha256", ("ecdsa-raw", "sha256")),
    ("ECDSA", sh.EC384, [], "raw:sha384", ("ecdsa-raw", "sha384")),
    # Longer than the order: both sides use its leftmost bits.
    ("ECDSA", sh.EC256, [], "raw:sha512", ("ecdsa-raw", "sha512")),
]

# Bytes of an r || s signature for each curve.
EC_SIGNATURE_LENGTH = {sh.EC256: 64, sh.EC384: 96}


class Pkcs11ToolHost(zorvhost.KeyModeClass):
    NAME = "pkcs11-tool-mechs"
    IMPLICIT = sh.SIGNING_CREDENTIALS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pub = {cid: sh.public_key_file(cls.fake, cid, cls.tmp) for cid in sh.SIGNING_CREDENTIALS}
        cls.data_file = cls.file("data.bin", DATA)
        cls.serial = 0

    @classmethod
    def file(cls, name, content):
        path = os.path.join(cls.tmp, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def fresh(self, stem):
        """A path no earlier step used."""
        type(self).serial += 1
        return os.path.join(self.tmp, "%s-%d" % (stem, self.serial))

    def fresh_file(self, stem, content):
        path = self.fresh(stem)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def tool(self, *args, check=True):
        return self.env.pkcs11_tool("--login", "--pin", sh.PIN, *args, check=check, timeout=120)

    def signed_input(self, what):
        if what == "data":
            return DATA
        kind, name = what.split(":")
        return sh.digest(name, DATA) if kind == "raw" else sh.digest_info(name, DATA)

    def sign(self, mechanism, cid, extra, what):
        path = self.fresh_file("in", self.signed_input(what))
        out = self.fresh("sig")
        self.tool("--sign", "-m", mechanism, "--id", hex_id(cid), *extra, "-i", path, "-o", out)
        with open(out, "rb") as f:
            return path, f.read()

    def verify_with_tool(self, mechanism, cid, extra, input_path, sig):
        sig_path = self.fresh_file("sigfile", sig)
        return self.tool("--verify", "-m", mechanism, "--id", hex_id(cid), *extra, "-i", input_path,
                         "--signature-file", sig_path, check=False)

    def openssl_check(self, how, cid, sig):
        pub = self.pub[cid]
        kind = how[0]
        sig_path = self.fresh_file("ossl", sh.ecdsa_raw_to_der(sig) if kind.startswith("ecdsa") else sig)
        if kind == "pkcs1":
            args = ["dgst", "-" + how[1], "-verify", pub, "-signature", sig_path, self.data_file]
        elif kind == "pss":
            _, h, mgf, salt = how
            args = ["dgst", "-" + h, "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_mgf1_md:" + mgf,
                    "-sigopt", "rsa_pss_saltlen:%d" % salt, "-verify", pub, "-signature", sig_path, self.data_file]
        elif kind == "recover":
            p = sh.plain_openssl(["pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub, "-in", sig_path])
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stdout, sh.digest_info(how[1], DATA))
            return
        elif kind == "ecdsa":
            args = ["dgst", "-" + how[1], "-verify", pub, "-signature", sig_path, self.data_file]
        else:  # ecdsa-raw
            hashed = self.fresh_file("hash", sh.digest(how[1], DATA))
            args = ["pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", hashed, "-sigfile", sig_path]
        p = sh.plain_openssl(args)
        self.assertEqual(p.returncode, 0, (args, p.stdout, p.stderr))

    # -- listing --

    def test_info_slots_token_mechanisms_and_objects(self):
        out = self.env.pkcs11_tool("-I", "-L", "-T", "-M", "-O", timeout=120).stdout
        for line in ("Cryptoki version 3.0", "Slot 0 (0x0): Brightseal PKCS#11 Virtual Slot",
                     "token label        : Brightseal Vuroriz Signer", "serial num         : BSQ0123456789",
                     "SHA256-RSA-PKCS-PSS, keySize={1024,16384}, sign, verify", "SHA3-512, digest",
                     "ECDSA-SHA512, keySize={112,521}, sign, verify"):
            self.assertIn(line, out)
        for cid in self.credentials:
            self.assertEqual(out.count("label:      %s\n" % cid), 3, cid)
            self.assertEqual(out.count("ID:         %s\n" % hex_id(cid)), 3, cid)
        self.assertEqual(out.count("Certificate Object; type = X.509 cert"), len(self.credentials))
        self.assertEqual(out.count("Private Key Object;"), len(self.credentials))
        self.assertEqual(len(re.findall(r"Public Key Object; (RSA 2048 bits|EC  EC_POINT (256|384) bits)", out)),
                         len(self.credentials))
        self.assertNotIn("error", out.lower())

    # -- signing --

    def test_every_served_mechanism_signs_and_verifies(self):
        for mechanism, cid, extra, what, how in RSA_CASES + PSS_CASES + EC_CASES:
            with self.subTest(mechanism=mechanism, credential=cid, extra=extra, signed=what):
                path, sig = self.sign(mechanism, cid, extra, what)
                if cid in EC_SIGNATURE_LENGTH:
                    self.assertEqual(len(sig), EC_SIGNATURE_LENGTH[cid])
                else:
                    self.assertEqual(len(sig), 256)
                self.openssl_check(how, cid, sig)
                p = self.verify_with_tool(mechanism, cid, extra, path, sig)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn("Signature is valid", p.stdout + p.stderr)

    def test_verify_rejects_a_signature_of_other_data(self):
        other = self.file("other.bin", DATA + b"!")
        for mechanism, cid, extra in (("SHA256-RSA-PKCS", sh.RSA, []),
                                      ("SHA384-RSA-PKCS-PSS", sh.PSS, ["--mgf", "MGF1-SHA384", "--salt-len", "48"]),
                                      ("ECDSA-SHA256", sh.EC384, [])):
            with self.subTest(mechanism=mechanism):
                _, sig = self.sign(mechanism, cid, extra, "data")
                p = self.verify_with_tool(mechanism, cid, extra, other, sig)
                # pkcs11-tool reports the verdict in words, with status 0 either way.
                self.assertIn("Invalid signature", p.stdout + p.stderr)
                self.assertNotIn("Signature is valid", p.stdout + p.stderr)

    def test_sha224_mechanisms(self):
        # Verification: with signatures made over the same SHA-224 digest by
        # the raw mechanisms (or, for PSS with MGF1-SHA224, by the platform).
        h224 = sh.digest("sha224", DATA)
        _, v15 = self.sign("RSA-PKCS", sh.RSA, [], "digestinfo:sha224")
        _, ec = self.sign("ECDSA", sh.EC256, [], "raw:sha224")
        pss = sh.sign_at_fake(self.fake, sh.PSS, h224, "1.2.840.113549.1.1.10", sh.HASH_OID["sha224"],
                              sh.pss_params("sha224", "sha224", 28))
        pss_args = ["--mgf", "MGF1-SHA224", "--salt-len", "28"]
        for mechanism, cid, extra, sig in (("SHA224-RSA-PKCS", sh.RSA, [], v15),
                                           ("ECDSA-SHA224", sh.EC256, [], ec),
                                           ("SHA224-RSA-PKCS-PSS", sh.PSS, pss_args, pss)):
            with self.subTest(verify=mechanism):
                p = self.verify_with_tool(mechanism, cid, extra, self.data_file, sig)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn("Signature is valid", p.stdout + p.stderr)

        # Signing: SHA-224 PSS with a SHA-2 MGF1 is a valid signature.
        _, sig = self.sign("SHA224-RSA-PKCS-PSS", sh.PSS, ["--mgf", "MGF1-SHA256", "--salt-len", "28"], "data")
        self.openssl_check(("pss", "sha224", "sha256", 28), sh.PSS, sig)

        # The module asks the platform for SHA-224 PKCS#1 v1.5 and ECDSA
        # without an algorithm, which the platform refuses. Whatever the
        # outcome, it is a clean answer: a valid signature or an error code.
        for mechanism, cid, how in (("SHA224-RSA-PKCS", sh.RSA, ("pkcs1", "sha224")),
                                    ("ECDSA-SHA224", sh.EC256, ("ecdsa", "sha224"))):
            with self.subTest(sign=mechanism):
                out = self.fresh("sig224")
                p = self.tool("--sign", "-m", mechanism, "--id", hex_id(cid), "-i", self.data_file, "-o", out,
                              check=False)
                self.assertGreaterEqual(p.returncode, 0, "killed by a signal")
                if p.returncode == 0:
                    with open(out, "rb") as f:
                        self.openssl_check(how, cid, f.read())
                else:
                    self.assertIn("C_SignFinal failed: rv = CKR_FUNCTION_FAILED", p.stderr)

    # -- digests --

    def test_hash_matches_openssl_for_nine_digests(self):
        empty = self.file("empty.bin", b"")
        for mechanism, name in (("SHA-1", "sha1"), ("SHA224", "sha224"), ("SHA256", "sha256"),
                                ("SHA384", "sha384"), ("SHA512", "sha512"), ("SHA3-224", "sha3-224"),
                                ("SHA3-256", "sha3-256"), ("SHA3-384", "sha3-384"), ("SHA3-512", "sha3-512")):
            for path in (self.data_file, empty):
                with self.subTest(mechanism=mechanism, input=os.path.basename(path)):
                    out = self.fresh("digest")
                    self.env.pkcs11_tool("--hash", "-m", mechanism, "-i", path, "-o", out, timeout=120)
                    with open(out, "rb") as f:
                        got = f.read()
                    p = sh.plain_openssl(["dgst", "-" + name, "-binary", path])
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(got.hex(), p.stdout.hex())

    # -- pkcs11-tool's own checks --

    def test_own_test_run_fails_only_on_what_the_module_does_not_offer(self):
        p = self.env.pkcs11_tool("--test", "--login", "--pin", sh.PIN, check=False, timeout=300)
        report = p.stdout + p.stderr
        print("\n--- pkcs11-tool --test ---\n" + report, file=sys.stderr)
        self.assertGreaterEqual(p.returncode, 0, "killed by a signal")
        # Random numbers are not offered (C_GenerateRandom and C_SeedRandom
        # answer CKR_FUNCTION_NOT_SUPPORTED); nothing else may fail.
        errors = [line.strip() for line in report.splitlines() if "ERR" in line or "failed" in line.lower()]
        self.assertEqual(errors, ["ERR: C_GenerateRandom failed: CKR_FUNCTION_NOT_SUPPORTED (0x54)"], report)
        self.assertIn("1 errors", report)
        self.assertIn("all 4 digest functions seem to work", report)
        for line in ("SHA-1: OK", "SHA256: OK"):
            self.assertIn(line, report)
        verdicts = re.findall(r"^\s+([A-Z0-9-]+): (\S.*)$", report, re.M)
        self.assertTrue(verdicts, report)
        self.assertEqual([v for v in verdicts if v[0] != "ERR" and v[1] != "OK"], [], report)
        # Its verification part signs with each RSA key and checks the result.
        tested = re.findall(r"testing key \d+ \((\S+)\)(.*)", report)
        rsa_tested = sorted(cid for cid, rest in tested if "non-RSA" not in rest)
        self.assertEqual(rsa_tested, sorted(c for c in self.credentials if "-rsa-" in c), report)

    def test_fork_test_initialises_in_the_child(self):
        p = self.env.pkcs11_tool("--test-fork", timeout=120)
        self.assertIn("Calling C_Initialize in forked child process", p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()
