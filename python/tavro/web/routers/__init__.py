"""The web app's routes by concern: products and their results, the running line, camera set-up and
the page itself. Each module holds one ``router``; ``tavro.web.app`` mounts them."""
