"""Signatures of the native functions, read from their declarations.

Each native function is declared with one line of Python syntax, for example
``def status(model_set: str | None = None) -> dict[str, tavro.schemas.reports.WeightsModule]``.
The native modules hand that line to ``signature`` when ``inspect.signature()``
asks for one, and to ``stub`` when the type stubs are generated. Annotations stay
text, as under ``from __future__ import annotations``.
"""

from __future__ import annotations

import ast
import inspect
import re

__all__ = ["signature", "stub"]

# A dotted name whose last part is the type: everything before it is a module.
_DOTTED = re.compile(r"(?<![\w.])([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*)\.[A-Za-z_]\w*\b")


class _Default:
    """A default value that is not a literal, shown as its declared text."""

    __slots__ = ("text",)

    def __init__(self, text: str) -> None:
        self.text = text

    def __repr__(self) -> str:
        return self.text


def _parse(declaration: str) -> ast.FunctionDef:
    tree = ast.parse(declaration.strip() + ": ...")
    node = tree.body[0]
    if not isinstance(node, ast.FunctionDef):
        raise ValueError(f"not a function declaration: {declaration!r}")
    return node


def _default(node: ast.expr) -> object:
    try:
        return ast.literal_eval(node)
    except ValueError:
        return _Default(ast.unparse(node))


def signature(declaration: str) -> inspect.Signature:
    """The ``inspect.Signature`` of a ``def name(...) -> type`` declaration line."""
    args = _parse(declaration).args
    empty = inspect.Parameter.empty
    params: list[inspect.Parameter] = []

    def add(arg: ast.arg, kind: inspect._ParameterKind, default: ast.expr | None = None) -> None:
        annotation = ast.unparse(arg.annotation) if arg.annotation is not None else empty
        params.append(inspect.Parameter(arg.arg, kind, annotation=annotation,
                                        default=empty if default is None else _default(default)))

    positional = [*args.posonlyargs, *args.args]
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = inspect.Parameter.POSITIONAL_ONLY if i < len(args.posonlyargs) else inspect.Parameter.POSITIONAL_OR_KEYWORD
        add(arg, kind, default)
    if args.vararg is not None:
        add(args.vararg, inspect.Parameter.VAR_POSITIONAL)
    for arg, kw_default in zip(args.kwonlyargs, args.kw_defaults):
        add(arg, inspect.Parameter.KEYWORD_ONLY, kw_default)
    if args.kwarg is not None:
        add(args.kwarg, inspect.Parameter.VAR_KEYWORD)
    returns = _parse(declaration).returns
    return inspect.Signature(params, return_annotation=ast.unparse(returns) if returns is not None else empty)


def stub(declaration: str, doc: str | None) -> str:
    """The declaration as a type stub writes it: the imports its dotted names need, then the def and its docstring."""
    modules = dict.fromkeys(m.group(1) for m in _DOTTED.finditer(declaration))
    lines = [f"import {module}" for module in modules]
    lines.append(declaration.strip() + ":")
    if doc:
        body = doc.replace('"""', r"\"\"\"").strip("\n")
        if "\n" in body:
            lines += ['    """', *(f"    {line}" if line else "" for line in body.splitlines()), '    """']
        else:
            lines.append(f'    """{body}"""')
    else:
        lines.append("    ...")
    return "\n".join(lines)
