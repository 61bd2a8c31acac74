"""ONNX Runtime sessions shared by the model runners.

Each runner module keeps its open runners in a module-level ``_CACHE`` (one per
model file, kept for the life of the process), so that a model is opened once
and the status report can tell, without opening anything, which execution
provider the sessions really run on. Importing a runner module opens nothing.
"""

from __future__ import annotations

import os
import threading
from pathlib import Path
from typing import Any, Callable, MutableMapping, Sequence


# Providers that run no model on this machine (they forward requests to a remote
# endpoint): never asked for by default, since a session would list them first.
_REMOTE_PROVIDERS = frozenset({"AzureExecutionProvider"})


def _local_providers(available: Sequence[str]) -> list[str]:
    local = [p for p in available if p not in _REMOTE_PROVIDERS]
    return local or ["CPUExecutionProvider"]


class OnnxRunner:
    """One open inference session and the provider it actually runs on.

    ``provider`` is the first provider of the session as ONNX Runtime reports it
    after opening the model, which can differ from the first one asked for: a
    session asked for CUDA falls back to the CPU when a GPU library is missing.
    """

    def __init__(self, model_path: str | os.PathLike[str], providers: Sequence[str] | None = None,
                 threads: int | None = None):
        import onnxruntime  # heavy, and only needed once a model is opened

        self.model_path = Path(model_path)
        asked = list(providers) if providers else _local_providers(onnxruntime.get_available_providers())
        options = None
        if threads:
            # A fixed number of threads per run, which do not spin between runs: the callers
            # (the line's workers) run several sessions at once and share the cores.
            options = onnxruntime.SessionOptions()
            options.intra_op_num_threads = int(threads)
            options.inter_op_num_threads = 1
            options.add_session_config_entry("session.intra_op.allow_spinning", "0")
        self.session = onnxruntime.InferenceSession(os.fspath(self.model_path), options, providers=asked)
        used = self.session.get_providers()
        self.provider: str = used[0] if used else ""

    def run(self, feeds: dict[str, Any], outputs: Sequence[str] | None = None) -> list[Any]:
        """Run the model on ``feeds`` (input name → array); all outputs unless named."""
        return self.session.run(list(outputs) if outputs else None, feeds)


class RunnerCache:
    """Opens each model at most once into a runner module's ``_CACHE``."""

    def __init__(self, cache: MutableMapping[str, OnnxRunner]):
        self._cache = cache
        self._lock = threading.Lock()

    def get(self, model_path: str | os.PathLike[str], providers: Sequence[str] | None = None,
            threads: int | None = None) -> OnnxRunner:
        key = os.fspath(Path(model_path).resolve())
        runner = self._cache.get(key)
        if runner is not None:
            return runner
        with self._lock:
            runner = self._cache.get(key)
            if runner is None:
                runner = OnnxRunner(key, providers, threads)
                self._cache[key] = runner
        return runner


def cached_opener(
    cache: MutableMapping[str, OnnxRunner], what: str
) -> Callable[..., OnnxRunner]:
    """The ``get`` function of a runner module: opens ``what`` for a model file at most once."""
    runners = RunnerCache(cache)

    def get(model_path: str | os.PathLike[str], providers: Sequence[str] | None = None,
            threads: int | None = None) -> OnnxRunner:
        return runners.get(model_path, providers, threads)

    get.__doc__ = f"The {what} for ``model_path``, opened on first use and kept in ``_CACHE``."
    return get
