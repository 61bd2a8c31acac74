"""Who may drive the line over OPC UA.

Reading, browsing and subscribing stay open to every session. Calling methods (the vision system's
start, stop, halt, recipe and result methods) is what drives the line, so it is let through only for:

- every session, when the server listens on this computer only (a loopback endpoint) and no
  password is set: whoever can reach it already runs programs on this computer;
- otherwise only sessions that logged in with the configured user name and password.

Nobody may write variables or change the address space.
"""

from __future__ import annotations

import hmac
import ipaddress
import socket
from typing import Any

from asyncua import Server, ua
from asyncua.crypto.permission_rules import ADMIN_TYPES, USER_TYPES, PermissionRuleset, User, UserRole

_CALL = ua.NodeId(ua.ObjectIds.CallRequest_Encoding_DefaultBinary)
_WRITE = ua.NodeId(ua.ObjectIds.WriteRequest_Encoding_DefaultBinary)
_READ_ONLY = {ua.NodeId(t) for t in USER_TYPES} - {_CALL, _WRITE}
_ADMIN = {ua.NodeId(t) for t in ADMIN_TYPES}


def is_loopback(host: str | None) -> bool:
    """True for a host name or address that only this computer reaches."""
    if not host:
        return False
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        pass
    try:
        infos = socket.getaddrinfo(host, None)
    except OSError:
        return False
    return bool(infos) and all(ipaddress.ip_address(info[4][0]).is_loopback for info in infos)


class ControlRules(PermissionRuleset):
    """Read for every session; method calls for logged-in users (and for anonymous ones when
    ``anonymous_control``); no writes, no address space changes."""

    def __init__(self, anonymous_control: bool) -> None:
        self.anonymous_control = anonymous_control

    def check_validity(self, user: Any, action_type: Any, body: Any) -> bool:
        if action_type in _READ_ONLY:
            return True
        if action_type == _CALL:
            role = getattr(user, "role", UserRole.Anonymous)
            return role in (UserRole.User, UserRole.Admin) or self.anonymous_control
        return False  # writes and address space changes (_ADMIN) for nobody


class ControlUsers:
    """Anonymous sessions, and the one configured user (compared in constant time)."""

    def __init__(self, username: str | None, password: str | None) -> None:
        self.username = username
        self.password = password

    def get_user(self, iserver: Any, username: str | None = None, password: str | None = None,
                 certificate: Any = None) -> User | None:
        if username is None:  # an anonymous session (or one with a certificate only: no login)
            return User(role=UserRole.Anonymous)
        if self.username is None or self.password is None or username is None or password is None:
            return None
        same_name = hmac.compare_digest(username.encode(), self.username.encode())
        same_password = hmac.compare_digest(password.encode(), self.password.encode())
        return User(role=UserRole.User, name=username) if same_name and same_password else None


def protect(server: Server, *, loopback: bool, username: str | None = None, password: str | None = None) -> None:
    """Sets the server's identity tokens and rules (before ``server.start``); see the module's text."""
    tokens: list[type] = [ua.AnonymousIdentityToken]
    if username is not None and password is not None:
        tokens.append(ua.UserNameIdentityToken)
    server.set_identity_tokens(tokens)
    server.iserver.set_user_manager(ControlUsers(username, password))
    server.set_security_policy([ua.SecurityPolicyType.NoSecurity],
                               permission_ruleset=ControlRules(anonymous_control=loopback and password is None))
