"""Inspection framework: base class, registry and the inspection modules."""
