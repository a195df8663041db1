"""Example texts for hyper-parameter search."""
