"""Test double of the pipeline library: only what the package's tests use.

Subpackages are added one per interface (`tirvo.lib.mosket.util`,
`tirvo.operators`, `tirvo.docstrings`, `tirvo.datasets.data_schemas`)."""
