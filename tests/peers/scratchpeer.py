"""What the private test and benchmark peers share: a scratch directory of
their own (made when none is given, removed at stop), use as a context
manager, and ending their process by its pid.
"""

import shutil
import subprocess
import tempfile


class ScratchPeer:
    """Base of a peer with start() and stop() and a scratch directory `workdir`."""

    def __init__(self, workdir, prefix):
        self._own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix=prefix)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def remove_workdir(self):
        if self._own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)


def end_process(process, timeout=10):
    """SIGTERM to a child that still runs, SIGKILL when it has not ended within `timeout`."""
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
