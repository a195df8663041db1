"""Placeholder, replaced by the compiled array helpers."""
