"""Fixtures for the status module: runner caches, application context, PyTorch probe."""

from __future__ import annotations

import importlib
import sys
from types import SimpleNamespace

import pytest

import tavro.api.system as system
from host_context import restored_context

RUNNER_MODULES = (
    "tavro.inspection.modules.patchcore.backbone",
    "tavro.inspection.detect.dfine_runner",
    "tavro.inspection.modules.crane.runner",
)


@pytest.fixture
def runners(monkeypatch):
    """The three runner modules with empty caches, restored afterwards.

    ``runners.open(i, *providers)`` puts fake open runners with these providers
    into the cache of runner module i.
    """
    modules = [importlib.import_module(name) for name in RUNNER_MODULES]
    caches = [m._CACHE for m in modules]
    saved = [dict(c) for c in caches]
    for c in caches:
        c.clear()

    def open_(index, *providers):
        cache = modules[index]._CACHE
        for n, provider in enumerate(providers):
            runner = SimpleNamespace() if provider is None else SimpleNamespace(provider=provider)
            cache[f"model{len(cache) + n}"] = runner

    yield SimpleNamespace(names=RUNNER_MODULES, modules=modules, open=open_)
    for m, cache, content in zip(modules, caches, saved):
        m._CACHE = cache  # a test may have replaced it
        cache.clear()
        cache.update(content)


@pytest.fixture
def context():
    """Installs a configuration and engine for one test (``context(config, engine)``)."""
    with restored_context() as install:
        yield install


@pytest.fixture
def torch_probe():
    """The PyTorch probe with its cache cleared before and after the test."""
    system._torch.cache_clear()
    yield system._torch
    system._torch.cache_clear()

