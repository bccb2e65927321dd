"""Paths off the described ones where a fault would crash the interpreter, corrupt state or show a secret:
one test per fault class, most in a fresh interpreter so that a crash fails the test instead of the run."""
import os
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import nlsqlagent
from conftest import needs_real_stack, package_with_the_module, reference, run_python

DC, AR = nlsqlagent.DatabaseConnector, nlsqlagent.AgentRunner
METHODS = [DC.__init__, DC.connect, DC.getdbinstance, AR.__init__, AR.run]


def crash_free(code, *path):
    result = run_python(code, *path)
    assert result.returncode == 0, (result.returncode, result.stdout[-2000:], result.stderr[-3000:])
    return result.stdout


# ---- secrets ----------------------------------------------------------------------------------------------

SECRET_TEXTS = [
    ("ChatOpenAI(model_name='m', openai_api_key='sk-abc', max_tokens=5)",
     "ChatOpenAI(model_name='m', openai_api_key='**********', max_tokens=5)"),
    ('X(api_key="a\\"b", token=SecretStr(\'**********\'), Password=\'p\')',
     "X(api_key='**********', token='**********', Password='**********')"),
    ("{'client_secret': 'c', 'keys': 'k', 'access_token': \"t\"}",
     "{'client_secret': '**********', 'keys': 'k', 'access_token': '**********'}"),
    ("engine mysql+pymysql://reader:s%40cr@t@db:3306/shop?x=1 and http://host/a:b@c",
     "engine mysql+pymysql://reader:**********@db:3306/shop?x=1 and http://host/a:b@c"),
    ("credentials='unterminated \\", "credentials='**********'"),
    ("keyword='kept' notakey_x='kept' monkey='é'", "keyword='kept' notakey_x='kept' monkey='**********'"),
    ("nothing secret here: token count=3, key=value", "nothing secret here: token count=3, key=value"),
]


@pytest.mark.parametrize("text,expected", SECRET_TEXTS)
def test_printed_lines_mask_secrets(create_agent, capsys, text, expected):
    class Agent:
        def __str__(self):
            return text

    create_agent.result = Agent()
    AR(1, 2)
    create_agent.raise_next = ValueError(text)
    runner = AR(1, 2)
    assert capsys.readouterr().out == "Agent runner instance: %s\nError occurred: %s\n" % (expected, expected)
    assert str(runner.error) == text  # the exception itself is left as it is
    assert reference.masked(text) == expected


@settings(max_examples=int(os.environ.get("NLSA_FUZZ_EXAMPLES", "300")), deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.sampled_from(["api_key='", 'Token="', "x_key=SecretStr('", "'password': '", "{'credentials': \"",
                                 "mysql://u:", "db://", "ab", "=", "'", '"', "\\", ": ", ")", "@", "/", " ", "é",
                                 "\U0001F600", ":"]), min_size=1, max_size=12).map("".join))
def test_masking_matches_the_reference(capsys, text):
    class Agent:
        def __str__(self):
            return text

    nlsqlagent.create_sql_agent, saved = (lambda **kw: Agent()), nlsqlagent.create_sql_agent
    try:
        AR(1, 2)
    finally:
        nlsqlagent.create_sql_agent = saved
    out = capsys.readouterr().out
    assert out == "Agent runner instance: %s\n" % reference.masked(text)


def test_status_message_masks_secrets(sqldb):
    sqldb.raise_next = ValueError("cannot open mysql+pymysql://u:Zq7Wx@host/db")
    status = DC("u", "Zq7Wx", "host", "db").connect()
    assert status["message"] == "cannot open mysql+pymysql://u:**********@host/db"


@needs_real_stack
def test_real_model_key_never_printed(sandbox, capfd):
    pytest.importorskip("openai")
    key = "sk-test-Q7w9Z2x4C6v8B1n3M5k7P0o9I8u7"
    password = "Zq7@Wx:Vy/Kp%Rs?Tn#Mb"
    user = sandbox.add_user(password)
    db = DC(user, password, sandbox.host(), sandbox.database).getdbinstance()
    llm = nlsqlagent.ChatOpenAI(api_key=key, model="gpt-4o-mini", base_url="http://127.0.0.1:9/v1")
    runner = AR(llm, nlsqlagent.SQLDatabaseToolkit(db=db, llm=llm))
    assert runner.error is None

    def create_fails(**kw):
        raise RuntimeError("model rejected: %r" % (kw["llm"],))

    nlsqlagent.create_sql_agent, saved = create_fails, nlsqlagent.create_sql_agent
    try:
        failed = AR(llm, None)
    finally:
        nlsqlagent.create_sql_agent = saved
    assert key in str(failed.error)  # the test double did show the key: the printed line must not
    out, err = capfd.readouterr()
    assert out.startswith("Agent runner instance: ") and "\nError occurred: model rejected: ChatOpenAI(" in out
    assert out.count("openai_api_key='**********'") >= 2
    for secret in (key, password):
        fragments = {secret[i:i + 8] for i in range(len(secret) - 7)}
        assert not [f for f in fragments if f in out or f in err]


# ---- code objects that users can run ------------------------------------------------------------------------

def test_method_code_objects_run_safely():
    # Run as a function (with and without builtins, traced and not) and through exec of a copy.
    out = crash_free("""
        import builtins, sys, types, nlsqlagent
        C, R = nlsqlagent.DatabaseConnector, nlsqlagent.AgentRunner
        def tracer(frame, event, arg):
            return tracer
        for m in (C.__init__, C.connect, C.getdbinstance, R.__init__, R.run):
            code = m.__code__
            args = [object()] * code.co_argcount
            runs = [lambda: types.FunctionType(code, {})(*args),
                    lambda: types.FunctionType(code, {"__builtins__": builtins})(*args)]
            if hasattr(code, "replace"):
                runs.append(lambda: exec(code.replace(co_name="copy"), {}))
            for traced in (False, True):
                for run in runs:
                    sys.settrace(tracer if traced else None)
                    try:
                        run()
                    except TypeError as e:
                        print(m.__qualname__, type(e).__name__, e.__traceback__.tb_next is not None)
                    finally:
                        sys.settrace(None)
    """)
    lines = out.splitlines()
    per_method = 6 if sys.version_info >= (3, 8) else 4
    assert len(lines) == 5 * per_method, out
    native = [line for line in lines if "NativeMethodError" in line]
    assert len(native) == 5 * 4 and all(line.endswith("True") for line in native), out  # raised in the code
    for m in METHODS:
        assert sum(line.startswith(m.__qualname__ + " ") for line in lines) == per_method


def test_code_objects_describe_the_methods():
    for m in METHODS:
        code = m.__code__
        assert (code.co_filename, code.co_name) == ("nlsqlagent/base", m.__name__)
        assert code.co_firstlineno == reference_line(m.__qualname__)
        params = [p for p in code.co_varnames[:code.co_argcount]]
        assert params == list(reference_code(m.__qualname__).co_varnames[:code.co_argcount])
        assert code.co_varnames == reference_code(m.__qualname__).co_varnames
        assert code.co_nlocals == len(code.co_varnames)
        if sys.version_info >= (3, 11):
            assert code.co_qualname == m.__qualname__


def reference_code(qualname):
    cls, name = qualname.split(".")
    return vars(getattr(reference, cls))[name].__code__


def reference_line(qualname):
    return reference_code(qualname).co_firstlineno


# ---- objects cleared by the garbage collector ---------------------------------------------------------------

def test_cleared_methods_stay_usable():
    # The collector may clear a method and leave it reachable to code that runs in the same collection (a
    # weakref callback, a finaliser). The type's clear slot, called here directly, must leave every attribute
    # readable and the method callable.
    out = crash_free("""
        import ctypes, nlsqlagent
        C, R = nlsqlagent.DatabaseConnector, nlsqlagent.AgentRunner
        methods = (C.__init__, C.connect, C.getdbinstance, R.__init__, R.run)
        fn_type = type(C.connect)
        # tp_clear: the 22nd field after the object header of a type object
        offset = object.__basicsize__ + 8 + 21 * ctypes.sizeof(ctypes.c_void_p)
        clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
            ctypes.c_void_p.from_address(id(fn_type) + offset).value)
        for m in methods:
            m.extra = [m]          # a cycle through the attribute dict, which clearing breaks
            assert clear(m) == 0
            print([m.__name__, m.__qualname__, m.__code__.co_name, type(m.__globals__).__name__, m.__defaults__,
                   m.__kwdefaults__, m.__module__, m.__doc__, m.__dict__, repr(m)[:2], m.__reduce__()])
            try:
                m()
            except TypeError as e:
                print(e)
        nlsqlagent.create_sql_agent = lambda **kw: None
        runner = R(None, None)
        print(runner.verbose, runner.agent_type is nlsqlagent.AgentType.ZERO_SHOT_REACT_DESCRIPTION,
              C().connect()["message"], runner.run("q"))
    """)
    lines = out.splitlines()
    assert lines[0] == "['', '', '__init__', 'dict', None, None, None, None, {}, '<n', '']", out
    assert lines[1] == "__init__() takes at least 1 positional argument (0 given)"
    assert lines[-1] == "True True All database credentials must be provided None", out


# ---- handled-exception state ---------------------------------------------------------------------------------

def generator_trace(module, sqldatabase):
    """What a generator sees of its own exception state around a failing connect() made while its caller was
    handling another exception."""
    module.SQLDatabase = sqldatabase

    def gen():
        yield module.DatabaseConnector("u", "p", "h", "d").connect()["message"]
        yield sys.exc_info()[0]
        try:
            raise KeyError("inner")
        except KeyError as k:
            yield type(k.__context__)

    g = gen()
    try:
        raise ValueError("outer")
    except ValueError:
        first = next(g)
    return first, next(g), next(g), sys.exc_info()[0]


def test_except_clause_restores_the_slot_it_changed(sqldb):
    class Failing:
        @staticmethod
        def from_uri(uri):
            raise OSError("refused")

    saved = reference.SQLDatabase
    try:
        expected = generator_trace(reference, Failing)
    finally:
        reference.SQLDatabase = saved
    assert expected == ("refused", None, type(None), None)
    assert generator_trace(nlsqlagent, Failing) == expected


# ---- caches whose check must cover what they rely on ---------------------------------------------------------

def descriptor_scenario(module, change):
    log = []

    class Descriptor:
        def __get__(self, obj, owner):
            return "descriptor"

    class Base(module.DatabaseConnector):
        pass

    class Sub(Base):
        db_host = Descriptor()

    Sub("u", "p", "h1", "n"), Sub("u", "p", "h2", "n")
    change(Descriptor, Base, Sub, log)
    s = Sub("u", "p", "h3", "n")
    def describe(value):
        return value if isinstance(value, str) else type(value).__name__

    return log, describe(s.db_host), describe(s.db_name), sorted(vars(s))


def record(log):
    return lambda self, obj, value: log.append(value)


CHANGES = {
    "descriptor gains __set__": lambda D, B, S, log: setattr(D, "__set__", record(log)),
    "descriptor loses __get__, gains __set__": lambda D, B, S, log: (delattr(D, "__get__"),
                                                                     setattr(D, "__set__", record(log))),
    "base gains a property": lambda D, B, S, log: setattr(B, "db_name", property(lambda o: "p",
                                                                                 lambda o, v: log.append(v))),
    "subclass drops the descriptor": lambda D, B, S, log: delattr(S, "db_host"),
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_attribute_caches_follow_class_changes(change):
    assert descriptor_scenario(nlsqlagent, CHANGES[change]) == descriptor_scenario(reference, CHANGES[change])


def test_writing_one_defaults_attribute_keeps_the_other():
    out = crash_free("""
        import warnings, nlsqlagent
        warnings.simplefilter("ignore")
        f = nlsqlagent.AgentRunner.__init__
        f.__kwdefaults__ = None
        print(f.__defaults__ == (True, nlsqlagent.AgentType.ZERO_SHOT_REACT_DESCRIPTION))
        g = nlsqlagent.DatabaseConnector.__init__
        del g.__kwdefaults__
        print(g.__defaults__)
        import inspect
        print(inspect.signature(f))
    """)
    lines = out.splitlines()
    assert lines[:2] == ["True", "(None, None, None, None)"]
    assert "verbose=True" in lines[2] and "agent_type=" in lines[2]


# ---- a failed import takes back what it added ----------------------------------------------------------------

def test_failed_import_under_another_name_leaves_nothing(tmp_path):
    package_with_the_module(tmp_path)
    out = crash_free("""
        import sys
        sys.modules["langchain.agents"] = None
        try:
            import pkg.nlsqlagent
        except ImportError:
            print("failed", "nlsqlagent" in sys.modules)
        del sys.modules["langchain.agents"]
        import nlsqlagent
        print(hasattr(nlsqlagent, "DatabaseConnector"))
    """, str(tmp_path))
    assert out.split() == ["failed", "False", "True"]


# ---- keyword names that are str subclasses -------------------------------------------------------------------

class Odd(str):
    def __hash__(self):
        return 7

    def __eq__(self, other):
        return False


class EqualToAll(str):
    def __hash__(self):
        return 7

    def __eq__(self, other):
        return True


def python_twin(self, db_user=None, db_password=None, db_host=None, db_name=None):
    return db_user


@pytest.mark.parametrize("kwargs", [
    {"db_user": "A", Odd("db_user"): "B"},
    {Odd("db_user"): "B"},
    {EqualToAll("anything"): "B"},
    {"db_name": "A", EqualToAll("db_name"): "B"},
], ids=["exact and odd", "odd alone", "equal to all", "exact and equal to all"])
def test_str_subclass_keywords_bind_as_python_binds(kwargs):
    with pytest.raises(TypeError):
        python_twin(object(), **kwargs)
    with pytest.raises(TypeError) as info:
        DC.__init__(object(), **kwargs)
    assert "unexpected keyword argument" in str(info.value) or "multiple values" in str(info.value)


# ---- re-entry and recursion ----------------------------------------------------------------------------------

def test_deep_recursion_through_run_raises_recursion_error():
    out = crash_free("""
        import sys, nlsqlagent
        sys.setrecursionlimit(50000)
        class Agent:
            def run(self, q):
                return runner.run(q)
        class Reader(nlsqlagent.AgentRunner):
            @property
            def agent_runner(self):
                return self.run("again")
            @agent_runner.setter
            def agent_runner(self, value):
                pass
        nlsqlagent.create_sql_agent = lambda **kw: None
        runner = nlsqlagent.AgentRunner(None, None)
        runner.agent_runner = Agent()
        for target in (runner, Reader(None, None)):
            try:
                target.run("q")
            except RecursionError as e:
                print("RecursionError")
    """)
    assert out.splitlines()[-2:] == ["RecursionError", "RecursionError"]
