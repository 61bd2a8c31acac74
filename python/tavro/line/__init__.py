"""The inspection line: a camera, the inspection workers, and the sinks that receive every result.

Data flows one way: camera -> bounded frame queue -> inspection workers -> sinks, in frame order.
Each stage owns its threads; a slow stage downstream can only make the frame queue overflow, and
every frame dropped there is counted.

- ``config``: the line file (TOML), checked key by key before anything starts.
- ``engine``: puts the stages together, counts and stops them; the stages, one file each:
  ``acquisition`` (camera -> frame queue), ``workers`` (inspection), ``dispatch`` (journal first,
  then the other sinks and live listeners, in frame order), ``monitor`` (stall, heartbeat, state).
- ``events``: what a result looks like once it leaves the engine (``ResultEvent``) and the fan-out
  that hands results to live listeners such as the status page.
- ``sinks``: where results go (the journal first, then the plant: MQTT, OPC UA).
- ``store``: each product's taught model on disk.
- ``runner``: a line in the foreground, with its signals and the optional web app; ``teach``:
  teaching a product from good frames.

The cameras the line grabs from live in ``tavro.io.camera``; inspection modules are found through
``tavro.inspection.registry``.
"""
