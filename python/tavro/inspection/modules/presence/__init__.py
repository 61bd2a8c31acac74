"""tavro package."""
