"""Hostile values for the property tests of the native modules.

``Raising`` is an object every use of which raises: its truth, text, length,
iteration, comparisons, numbers, path form, calls and attributes. The
strategies give the odd scalars, texts and containers a caller might pass;
each test adds the values of its own domain. ``Disguised`` is a text that
shows str() one name and its characters another.
"""

from __future__ import annotations

from hypothesis import strategies as st


class Raising:
    """An object every use of which raises RuntimeError (dunder lookups say AttributeError)."""

    def _boom(self, *args, **kwargs):
        raise RuntimeError("hostile value")

    __bool__ = __str__ = __repr__ = __len__ = __iter__ = __index__ = __float__ = __fspath__ = _boom
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __hash__ = __round__ = __truediv__ = __call__ = _boom

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise RuntimeError(f"hostile value: no {name}")


class Disguised(str):
    """A text whose characters (what a check reads) differ from what str() says."""

    def __new__(cls, text, shown):
        s = super().__new__(cls, text)
        s.shown = shown
        return s

    def __str__(self):
        return self.shown

    __fspath__ = __str__


# Names a path check must refuse or survive: empty, dots, separators, NUL, a lone
# surrogate, and one longer than any file system takes.
ODD_NAMES = ["", ".", "..", "../..", "/", "a/b", "a\\b", "\x00", "\ud800", "x" * 5000]


def texts(max_size: int = 20, odd: list = ODD_NAMES) -> st.SearchStrategy:
    return st.text(max_size=max_size) | st.sampled_from(odd)


def scalars(text: st.SearchStrategy | None = None, *extra: st.SearchStrategy) -> st.SearchStrategy:
    """None, booleans, huge integers, NaN and infinities, texts, bytes and Raising."""
    return st.one_of(
        st.none(), st.booleans(), st.integers(min_value=-(2**80), max_value=2**80),
        st.floats(allow_nan=True, allow_infinity=True), text if text is not None else texts(),
        st.binary(max_size=20), st.builds(Raising), *extra,
    )


def values(text: st.SearchStrategy | None = None, *extra: st.SearchStrategy) -> st.SearchStrategy:
    """scalars(), plus short lists of texts and mappings of texts."""
    text = text if text is not None else texts()
    return scalars(text, st.lists(text, max_size=3), st.dictionaries(text, st.one_of(text, st.none()), max_size=3),
                   *extra)
