#!/usr/bin/env python3
"""Runs end-to-end test modules: run_e2e.py --pop3guard PATH MODULE...

Exit code 0 when every test passed, 1 on a failure, 77 when every test was
skipped (CTest reports that as skipped)."""

import argparse
import os
import sys
import unittest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pop3guard", required=True,
                        help="the pop3guard binary ('relay' checks the harness alone)")
    parser.add_argument("modules", nargs="+")
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    os.environ["POP3GUARD"] = args.pop3guard
    suite = unittest.defaultTestLoader.loadTestsFromNames(args.modules)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    # A class skipped in setUpClass counts one skip and no test run: a
    # module whose every test was skipped, either way, is reported skipped.
    if result.skipped and len(result.skipped) >= result.testsRun:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
