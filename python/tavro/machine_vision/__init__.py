"""The vision system a line controller (PLC) drives over OPC UA: the OPC UA Machine Vision model.

``server.VisionSystem`` puts an instance of the official ``VisionSystemType`` on an asyncua server and
runs its state machines; it talks to the line through the small ``LineControl`` interface (start a
job, stop it, prepare a recipe; results come back through ``VisionSystem.job_result``), so the model
runs against the real line in the OPC UA sink's process and against a fake one in tests.

The official information model ships with the package (``data/opcua/``, with its licence header).
"""

from __future__ import annotations

from importlib import resources
from pathlib import Path

NAMESPACE_URI = "http://opcfoundation.org/UA/MachineVision"


def nodeset_path() -> Path:
    """The packaged NodeSet2 file of the OPC UA Machine Vision information model."""
    return Path(str(resources.files("tavro") / "data" / "opcua" / "Opc.Ua.MachineVision.NodeSet2.xml"))
