"""The benchmark harness (bench/smtp/compare.sh) end to end at a tiny scale:
its namespace, the private Postfix, smtp-sink behind a private nsd, the
fsync measurement, and the Tarvex side, which runs its figures (or reports
how they failed) or says why it was skipped.  Needs root (the namespace,
Postfix's master) and the postfix package.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from tarvexlib import BUILD_DIR, SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))
from peers import postfix  # noqa: E402

COMPARE = os.path.join(SOURCE_DIR, "bench", "smtp", "compare.sh")


@unittest.skipUnless(os.access(os.path.join(BUILD_DIR, "bench", "smtp_loadgen"), os.X_OK),
                     "smtp_loadgen is not built")
class CompareHarness(unittest.TestCase):
    def setUp(self):
        # Postfix is a benchmark package (make bench-deps), not one of make test's.
        reason = postfix.available()
        if reason:
            self.skipTest(reason)

    def test_figures_of_both_servers_or_a_reason(self):
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "results.json")
            run = subprocess.run(["bash", COMPARE, BUILD_DIR, "--scale", "0.01", "--fsync-seconds", "0.2",
                                  "--only", "latency-4k,relay-4k", "--json-out", out],
                                 capture_output=True, text=True, timeout=240)
            self.assertEqual(run.returncode, 0, run.stdout[-3000:] + run.stderr[-3000:])
            with open(out) as f:
                results = json.load(f)
        self.assertEqual(set(results["fsync"]), {"append-1", "append-8", "new-file-1", "new-file-8"})
        self.assertTrue(all(rate > 0 for rate in results["fsync"].values()))
        postfix = results["figures"]["relay-4k"]["Postfix"]
        self.assertEqual(postfix["runs"][0]["raw"]["delivered"], 20)
        self.assertGreater(postfix["rate"], 0)
        self.assertGreater(results["figures"]["latency-4k"]["Postfix"]["session_p50"], 0)
        if "Tarvex" in results["skipped"]:
            self.assertIn("Tarvex_Gui", results["skipped"]["Tarvex"])
            self.assertIn("Tarvex skipped: Tarvex_Gui", run.stdout)
        else:
            # Tarvex ran: each figure has its runs or the generator's account of what failed.
            tarvex = results["figures"]["relay-4k"]["Tarvex"]
            self.assertTrue(tarvex["runs"] or tarvex.get("errors"), tarvex)
        self.assertIn("Tarvex/Postfix", run.stdout)


if __name__ == "__main__":
    unittest.main()
