"""Object-detection runner: the detector's inference session.

The open sessions live in ``_CACHE`` (model path → runner) for the life of the
process; importing this module opens no model.
"""

from tavro.inspection.onnx_session import OnnxRunner, cached_opener

_CACHE: dict[str, OnnxRunner] = {}
get_detector = cached_opener(_CACHE, "detector session")
