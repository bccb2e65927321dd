"""DatabaseConnector against test doubles of SQLDatabase: every row of the status and failure tables."""
import traceback

import pytest

import nlsqlagent
from conftest import line_of

DC = nlsqlagent.DatabaseConnector
MISSING = "All database credentials must be provided"


def entry_lines(exc, method):
    return [t.lineno for t in traceback.extract_tb(exc.__traceback__)
            if t.name == "nlsqlagent.DatabaseConnector." + method]


def test_construction_and_independent_records():
    a, b = DC(), DC(db_name="n", db_user="u")
    assert (a.db_user, a.db_password, a.db_host, a.db_name, a.db) == (None,) * 5
    assert list(a.connection_status.items()) == [("connected", False), ("message", None)]
    assert (b.db_user, b.db_password, b.db_host, b.db_name) == ("u", None, None, "n")
    a.connection_status["message"] = "x"
    assert b.connection_status["message"] is None
    assert list(vars(a)) == ["db_user", "db_password", "db_host", "db_name", "db", "connection_status"]


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_missing_credential_reads_no_further_and_skips_lookup(method, monkeypatch):
    monkeypatch.delattr(nlsqlagent, "SQLDatabase")  # not even looked up

    class Probe(DC):
        reads = []

        def __getattribute__(self, name):
            type(self).reads.append(name)
            return object.__getattribute__(self, name)

    d = Probe("u", None, "h", "n")
    Probe.reads.clear()
    result = getattr(d, method)()
    assert result is d.connection_status and result == {"connected": False, "message": MISSING}
    assert [r for r in Probe.reads if r.startswith("db_")] == ["db_user", "db_password"]


def test_equality_with_none_decides_missing(sqldb):
    class LikeNone:
        def __eq__(self, other):
            return other is None
    for value in ("", 0, False):
        assert DC(value, value, value, value).connect()["message"] == "Connection successful"
    assert DC("u", "p", LikeNone(), "n").connect()["message"] == MISSING

    class StrLikeNone(str):  # a str subclass is asked too; only an exact str is known not to equal None
        def __eq__(self, other):
            return other is None

        __hash__ = str.__hash__
    assert DC("u", StrLikeNone("p"), "h", "n").connect()["message"] == MISSING


def test_uri_texts_and_encoding(sqldb):
    class Fmt:
        def __format__(self, spec):
            return "fmt" + spec

    class IntSub(int):
        def __str__(self):
            return "wrong"

    DC("root", "secret", "localhost", "test").connect()
    DC("u@x", "p@ss:w/rd%", "localhost:3306", "shop").connect()
    DC("", "é ?#", Fmt(), 5).connect()
    DC(IntSub(3), 1.5, "h", "d?charset=utf8").connect()
    assert sqldb.uris == ["mysql+pymysql://root:secret@localhost/test",
                          "mysql+pymysql://u%40x:p%40ss%3Aw%2Frd%25@localhost:3306/shop",
                          "mysql+pymysql://:%C3%A9%20%3F%23@fmt/5",
                          "mysql+pymysql://wrong:1.5@h/d?charset=utf8"]  # format(), as an f-string does


def test_connect_success_then_failure_keeps_first_db(sqldb):
    d = DC("u", "p", "h", "n")
    status = d.connect()
    first = d.db
    assert status is d.connection_status and status == {"connected": True, "message": "Connection successful"}
    d.connect()
    assert d.db is not first and d.db is not None
    second = d.db
    sqldb.raise_next = ValueError("T")
    assert d.connect() == {"connected": True, "message": "T"} and d.db is second
    sqldb.raise_next = ValueError()
    assert d.connect()["message"] == ""


def test_getdbinstance_paths(sqldb):
    d = DC("u", "p", "h", "n")
    sqldb.raise_next = RuntimeError("down")
    assert d.getdbinstance() is None
    assert d.connection_status == {"connected": False, "message": "down"}
    db = d.getdbinstance()
    assert db is d.db and db is not None
    assert d.connection_status == {"connected": False, "message": "down"}  # success leaves the record alone
    sqldb.raise_next = RuntimeError("again")
    assert d.getdbinstance() is db and d.connection_status["message"] == "again"
    d.connect()
    assert d.getdbinstance() is not db and d.connection_status == {"connected": True,
                                                                   "message": "Connection successful"}


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_absorbed_failures(method, sqldb, monkeypatch):
    d = DC("u", "p", "h", "n")
    monkeypatch.delattr(nlsqlagent, "SQLDatabase")
    getattr(d, method)()
    assert d.connection_status["message"] == "name 'SQLDatabase' is not defined"
    monkeypatch.setattr(nlsqlagent, "SQLDatabase", object(), raising=False)
    getattr(d, method)()
    assert "from_uri" in d.connection_status["message"]
    monkeypatch.setattr(nlsqlagent, "SQLDatabase", sqldb)
    d.db_password = "\udc80"  # a lone surrogate has no UTF-8 form
    assert getattr(d, method)() is (d.connection_status if method == "connect" else None)
    assert "surrogate" in d.connection_status["message"] and d.db is None


def test_sqldatabase_falls_back_to_builtins(sqldb, monkeypatch):
    import builtins
    monkeypatch.delattr(nlsqlagent, "SQLDatabase")
    monkeypatch.setattr(builtins, "SQLDatabase", sqldb, raising=False)
    assert DC("u", "p", "h", "n").connect()["connected"] is True


def test_a_namespace_key_with_its_own_equality_is_asked_at_each_use(sqldb, create_agent, monkeypatch, capsys):
    """A key of the module namespace that is no exact str is compared by its own __eq__ at each lookup: its
    answer counts at every use, though the namespace itself has not changed since the last one."""
    state = {"equal": True, "asked": 0}

    class Name(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            state["asked"] += 1
            return state["equal"] and str.__eq__(self, other)

    namespace = vars(nlsqlagent)
    monkeypatch.delattr(nlsqlagent, "SQLDatabase")
    monkeypatch.delattr(nlsqlagent, "create_sql_agent")
    keys = [Name("SQLDatabase"), Name("create_sql_agent")]
    namespace[keys[0]], namespace[keys[1]] = sqldb, create_agent
    seen = []
    try:
        d = DC("u", "p", "h", "n")
        for equal in (True, False, True, False):
            state["equal"] = equal
            asked = state["asked"]
            message = d.connect()["message"]
            error = nlsqlagent.AgentRunner("m", "t").error
            seen.append((message, type(error).__name__, state["asked"] > asked))
    finally:
        for key in keys:  # before monkeypatch puts the names back, which would store under these keys
            del namespace[key]
    found = ("Connection successful", "NoneType", True)
    missing = ("name 'SQLDatabase' is not defined", "NameError", True)
    assert seen == [found, missing, found, missing]


def test_update_failure_after_db_stored(sqldb):
    class Record(dict):
        def __setitem__(self, key, value):
            if key == "connected":
                raise KeyError("no")
            dict.__setitem__(self, key, value)
    d = DC("u", "p", "h", "n")
    d.connection_status = Record(connected=False, message=None)
    assert d.connect() is d.connection_status
    assert d.db is not None and d.connection_status == {"connected": False, "message": "'no'"}


def test_handler_failure_chains_caught_exception(sqldb):
    class Bad(Exception):
        def __str__(self):
            raise ValueError("str failed")
    d = DC("u", "p", "h", "n")
    sqldb.raise_next = Bad()
    with pytest.raises(ValueError) as info:
        d.connect()
    assert isinstance(info.value.__context__, Bad)
    assert entry_lines(info.value, "connect") == [line_of("masked(str(e))", after="def connect")]
    assert entry_lines(info.value.__context__, "connect") == [line_of("from_uri", after="def connect")]


@pytest.mark.parametrize("method,line", [("connect", line_of("from_uri", after="def connect")),
                                         ("getdbinstance", line_of("from_uri", after="def getdbinstance"))])
def test_base_exceptions_propagate(method, line, sqldb):
    d = DC("u", "p", "h", "n")
    sqldb.raise_next = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as info:
        getattr(d, method)()
    assert entry_lines(info.value, method) == [line]
    assert d.connection_status == {"connected": False, "message": None} and d.db is None


@pytest.mark.parametrize("method,check_line", [("connect", line_of("if None ==", after="def connect")),
                                               ("getdbinstance", line_of("if None ==", after="def getdbinstance"))])
def test_unguarded_failures_carry_their_lines(method, check_line):
    d = DC("u", "p", "h", "n")
    del d.db_host
    with pytest.raises(AttributeError) as info:
        getattr(d, method)()
    assert entry_lines(info.value, method) == [check_line]
    d = DC()
    d.connection_status = None
    with pytest.raises(TypeError) as info:
        getattr(d, method)()
    assert entry_lines(info.value, method) == [check_line + 1]


def test_connection_status_replaced_by_another_mapping(sqldb):
    d = DC("u", "p", "h", "n")
    other = {"extra": 1}
    d.connection_status = other
    assert d.connect() is other and other == {"extra": 1, "connected": True, "message": "Connection successful"}


def test_setattr_of_subclass_takes_part():
    class Guarded(DC):
        def __setattr__(self, name, value):
            if name == "db":
                raise AttributeError("read-only db")
            object.__setattr__(self, name, value)
    with pytest.raises(AttributeError) as info:
        Guarded("u")
    assert entry_lines(info.value, "__init__") == [line_of("self.db = None")]
    g = Guarded.__new__(Guarded)
    assert not hasattr(g, "db")
