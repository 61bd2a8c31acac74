"""Record types shared across the application."""
