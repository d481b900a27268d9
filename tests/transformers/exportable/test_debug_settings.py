"""The settings module the transformers read their logger and flags from."""
import logging

import sklearn

from kestrix_libs.transformers.exportable import _debug


def test_settings():
    assert isinstance(_debug.logger, logging.Logger)
    assert _debug.logger.name.startswith("kestrix_libs")
    assert not _debug.debug_timings and not _debug.debug_transform_return
    assert _debug.sklearn_version_list == sklearn.__version__.split(".")
    assert _debug.global_sklearn_version_family == ".".join(sklearn.__version__.split(".")[:2])
