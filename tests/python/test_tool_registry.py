"""ToolRegistry: registering with explicit metadata and by decorator, calling sync and async
tools, definitions with their keys in byte order, the intention mapping, error texts, borrowing
and garbage collection."""
import asyncio
import gc
import json
import threading
import weakref

import pytest

from _velk_core import ToolRegistry


def add(a, b):
    return a + b


async def add_later(a, b):
    await asyncio.sleep(0)
    return a + b


SCHEMA = {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
          "required": ["a", "b"]}


@pytest.fixture
def registry():
    reg = ToolRegistry()
    reg.register("add", "Add two numbers", SCHEMA, add)
    reg.register("add_later", "Add, later", SCHEMA, add_later)
    return reg


def test_sync_and_async_tools_are_called_with_keyword_arguments(registry):
    assert registry.call("add", '{"a": 2, "b": 40}') == "42"
    assert registry.call("add_later", '{"a": 1, "b": 2}') == "3"
    assert registry.call(name="add", arguments_json='{"a": "x", "b": "y"}') == "xy"


def test_async_tool_called_from_inside_a_running_event_loop(registry):
    async def main():
        await asyncio.sleep(0)
        return registry.call("add_later", '{"a": 20, "b": 22}')

    assert asyncio.run(main()) == "42"


@pytest.mark.parametrize("returned, text", [(None, "None"), (42, "42"), ([1, "a"], "[1, 'a']"),
                                            (2 ** 70, str(2 ** 70))])
def test_result_is_str_of_the_return_value(returned, text):
    reg = ToolRegistry()
    reg.register("t", "", {}, lambda: returned)
    assert reg.call("t", "{}") == text


def test_unflagged_coroutine_is_not_run():
    reg = ToolRegistry()
    reg.register("t", "", {}, lambda: add_later(1, 2))  # a lambda is no coroutine function
    with pytest.warns(RuntimeWarning):
        text = reg.call("t", "{}")
        gc.collect()
    assert text.startswith("<coroutine object add_later")


def test_arguments_reach_the_tool_as_json_loads_gives_them():
    seen = {}
    reg = ToolRegistry()
    reg.register("t", "", {}, lambda **kw: seen.update(kw))
    reg.call("t", '{"big": 1180591620717411303424, "f": 1.5, "n": null, "l": [true]}')
    assert seen == {"big": float(2 ** 70), "f": 1.5, "n": None, "l": [True]}
    assert isinstance(seen["big"], float)


@pytest.mark.parametrize("name, arguments, error, text", [
    ("nope", "{}", KeyError, "'Unknown tool: nope'"),
    ("add", "", ValueError, "Invalid JSON arguments: "),
    ("add", "{oops", ValueError, "Invalid JSON arguments: "),
    ("add", "[1]", TypeError, "Expected dict: 'list' object cannot be converted to "),
    ("add", "3", TypeError, "Expected dict: 'int' object cannot be converted to "),
    ("add", "{}", TypeError, "add() missing 2 required positional arguments: 'a' and 'b'"),
])
def test_call_errors(registry, name, arguments, error, text):
    with pytest.raises(error) as info:
        registry.call(name, arguments)
    assert str(info.value).startswith(text)


def test_tool_exceptions_propagate_unchanged():
    class Boom(Exception):
        pass

    def boom():
        raise Boom("bang")

    async def boom_later():
        raise Boom("later")

    reg = ToolRegistry()
    reg.register("boom", "", {}, boom)
    reg.register("boom_later", "", {}, boom_later)
    with pytest.raises(Boom, match="bang"):
        reg.call("boom", "{}")
    with pytest.raises(Boom, match="later"):
        reg.call("boom_later", "{}")


def test_definitions_and_get_sort_parameter_keys_at_every_level():
    reg = ToolRegistry()
    params = {"type": "object", "properties": {"z": {"type": "string", "description": "d"}},
              "required": ["z"]}
    reg.register("t", "desc", params, add)
    got = reg.get("t")
    assert list(got) == ["name", "description", "parameters"]
    assert list(got["parameters"]) == ["properties", "required", "type"]
    assert list(got["parameters"]["properties"]["z"]) == ["description", "type"]
    assert got == {"name": "t", "description": "desc", "parameters": params}
    assert reg.definitions() == [got]
    assert reg.definitions() is not reg.definitions()
    assert reg.get("missing") is None


def test_registering_again_replaces_the_entry_and_releases_the_old_callable():
    class Tool:
        def __call__(self):
            return "old"

    old = Tool()
    ref = weakref.ref(old)
    reg = ToolRegistry()
    reg.register("t", "first", {}, old)
    del old
    reg.register("t", "second", {"x": 1}, lambda: "new")
    assert ref() is None
    assert len(reg) == 1
    assert reg.get("t")["description"] == "second"
    assert reg.call("t", "{}") == "new"


def test_names_length_membership_and_repr():
    reg = ToolRegistry()
    assert reg.names() == [] and len(reg) == 0
    assert repr(reg) == "ToolRegistry(tools=[])"
    with pytest.raises(TypeError):
        42 in reg
    for name in ['say "hi"', "back\\slash", "it's", "tab\there", "zw\u200bsp", "caf\u00e9",
                 "e\u0301"]:
        reg.register(name, "", {}, add)
    assert sorted(reg.names()) == sorted(['say "hi"', "back\\slash", "it's", "tab\there",
                                          "zw\u200bsp", "caf\u00e9", "e\u0301"])
    assert len(reg) == 7
    assert 'say "hi"' in reg and "other" not in reg
    text = repr(reg)
    assert text.startswith("ToolRegistry(tools=[") and text.endswith("])")
    for quoted in [r'"say \"hi\""', r'"back\\slash"', '"it\'s"', r'"tab\there"', r'"zw\u{200b}sp"',
                   '"caf\u00e9"', r'"e\u{301}"']:
        assert quoted in text


@pytest.mark.parametrize("params, error, text", [
    ({"x": float("nan")}, ValueError, "Invalid JSON: "),
    ({"x": float("inf")}, ValueError, "Invalid JSON: "),
    ({"x": {1, 2}}, TypeError, "Object of type set is not JSON serializable"),
])
def test_register_refuses_parameters_that_are_not_json(params, error, text):
    reg = ToolRegistry()
    with pytest.raises(error) as info:
        reg.register("t", "", params, add)
    assert str(info.value).startswith(text)
    assert len(reg) == 0


@pytest.mark.parametrize("args, text", [
    (("t", "", [], add), "argument 'parameters': 'list' object cannot be converted to 'dict'"),
    ((1, "", {}, add), "argument 'name': 'int' object cannot be converted to 'str'"),
    (("t", None, {}, add), "argument 'description': 'NoneType' object cannot be converted to 'str'"),
    (("t", "", {}, add, 5), "argument 'intention': 'int' object cannot be converted to 'str'"),
    (("t", "", {}), "ToolRegistry.register() missing 1 required positional argument: 'callable'"),
])
def test_register_argument_errors(args, text):
    with pytest.raises(TypeError) as info:
        ToolRegistry().register(*args)
    assert str(info.value) == text


def test_tool_decorator_infers_metadata_and_returns_the_function():
    reg = ToolRegistry()

    @reg.tool
    def search(query: str, limit: int = 5) -> str:
        """  Search the web for information.  
        More text."""
        return f"{query}:{limit}"

    @reg.tool(name="alias", description="Given", intention="web_search")
    async def other(query: str):
        return query.upper()

    def undocumented(x):
        """
        Starts with a line break."""
        return x

    assert reg.tool(undocumented) is undocumented
    assert callable(search) and search("q") == "q:5"
    assert reg.get("search")["description"] == "Search the web for information."
    assert reg.get("search")["parameters"]["required"] == ["query"]
    assert reg.get("undocumented")["description"] == ""
    assert reg.get("alias")["description"] == "Given"
    assert "other" not in reg
    assert reg.call("alias", '{"query": "x"}') == "X"
    assert reg.call("search", '{"query": "x"}') == "x:5"
    assert json.loads(reg.to_intention("alias", '{"query": "q"}')) == {"WebSearch": {"query": "q"}}


def test_one_decorator_with_a_name_applied_twice_keeps_the_second():
    reg = ToolRegistry()
    decorator = reg.tool(name="alias")
    assert type(decorator).__name__ == "_ToolDecorator"
    assert type(reg.tool(None)) is type(decorator)
    decorator(lambda: "first")
    decorator(func=lambda: "second")
    assert reg.names() == ["alias"]
    assert reg.call("alias", "{}") == "second"
    with pytest.raises(TypeError, match="No constructor defined for _ToolDecorator"):
        type(decorator)()


def test_tool_option_and_positional_errors():
    reg = ToolRegistry()
    with pytest.raises(TypeError) as info:
        reg.tool(description=3)
    assert str(info.value) == "argument 'description': 'int' object cannot be converted to 'str'"
    with pytest.raises(TypeError, match="positional-only arguments passed as keyword arguments: 'func'"):
        reg.tool(func=add)
    assert ToolRegistry.tool.__text_signature__ == (
        "($self, func=None, /, *, description=None, name=None, intention=None)")


def test_inspection_errors_propagate_and_register_nothing():
    class NoName:
        def __call__(self):
            return 1

    reg = ToolRegistry()
    with pytest.raises(Exception):
        reg.tool(NoName())
    assert len(reg) == 0




def test_a_cycle_through_a_decorator_is_collected():
    class Marker:
        pass

    reg = ToolRegistry()
    marker = Marker()
    decorator = reg.tool(name="d")
    decorator(lambda: (decorator, marker))
    ref = weakref.ref(marker)
    del reg, marker, decorator
    gc.collect()
    assert ref() is None
INTENTIONS = [
    ("read_file", '{"path": "/tmp/a", "extra": 1}', {"ReadFile": {"path": "/tmp/a"}}),
    ("write_file", '{"content": "c", "path": "p"}', {"WriteFile": {"path": "p", "content": "c"}}),
    ("web_search", '{"query": "q"}', {"WebSearch": {"query": "q"}}),
    ("web_scrape", '{"url": "http://x"}', {"WebScrape": {"url": "http://x"}}),
    ("write_memory", '{"key": "k", "content": "v"}', {"WriteMemory": {"key": "k", "content": "v"}}),
    ("spawn_sub_agent", '{"name": "n", "task": "t"}', {"SpawnSubAgent": {"name": "n", "task": "t"}}),
    ("execute_shell_command", '{"command": "ls", "timeout_secs": 30}',
     {"ExecuteShellCommand": {"command": "ls", "timeout_secs": 30}}),
    ("execute_shell_command", '{"command": "ls", "timeout_secs": "30"}',
     {"ExecuteShellCommand": {"command": "ls", "timeout_secs": None}}),
    ("execute_shell_command", '{"command": "ls", "timeout_secs": -1}',
     {"ExecuteShellCommand": {"command": "ls", "timeout_secs": None}}),
    ("execute_shell_command", '{"command": "ls", "timeout_secs": 1.5}',
     {"ExecuteShellCommand": {"command": "ls", "timeout_secs": None}}),
    ("execute_shell_command", '{"command": "ls"}',
     {"ExecuteShellCommand": {"command": "ls", "timeout_secs": None}}),
    (None, "not json", {"CallCustomTool": {"tool_name": "t", "arguments": "not json"}}),
    ("Read_File", '{"path": 1}', {"CallCustomTool": {"tool_name": "t", "arguments": '{"path": 1}'}}),
    ("call_custom_tool", "{}", {"CallCustomTool": {"tool_name": "t", "arguments": "{}"}}),
]


@pytest.mark.parametrize("tag, arguments, expected", INTENTIONS)
def test_to_intention_table(tag, arguments, expected):
    reg = ToolRegistry()
    reg.register("t", "", {}, add, tag)
    text = reg.to_intention("t", arguments)
    assert json.loads(text) == expected
    # Compact, fields in declaration order.
    assert text == json.dumps(expected, separators=(",", ":"))


@pytest.mark.parametrize("tag, arguments, text", [
    ("read_file", "not json", "Invalid JSON arguments for intention 't': "),
    ("read_file", '{"path": 7}', "Missing or non-string field 'path' in arguments for intention 't'"),
    ("read_file", '["path"]', "Missing or non-string field 'path' in arguments for intention 't'"),
    ("write_file", '{"path": "p"}', "Missing or non-string field 'content' in arguments for intention 't'"),
    ("write_file", '{"content": 1}', "Missing or non-string field 'path' in arguments for intention 't'"),
])
def test_to_intention_errors(tag, arguments, text):
    reg = ToolRegistry()
    reg.register("t", "", {}, add, tag)
    with pytest.raises(ValueError) as info:
        reg.to_intention("t", arguments)
    assert str(info.value).startswith(text)
    with pytest.raises(KeyError, match="Unknown tool: u"):
        reg.to_intention("u", "{}")


def test_a_tool_registering_into_its_own_registry_is_refused_but_may_call_others():
    reg = ToolRegistry()

    def selfish():
        reg.register("more", "", {}, add)

    def polite():
        return reg.call("add", '{"a": 1, "b": 1}') + reg.get("add")["name"]

    reg.register("selfish", "", {}, selfish)
    reg.register("polite", "", {}, polite)
    reg.register("add", "", {}, add)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        reg.call("selfish", "{}")
    assert "more" not in reg
    assert reg.call("polite", "{}") == "2add"


def test_registration_in_progress_refuses_other_threads():
    reg = ToolRegistry()
    entered, leave = threading.Event(), threading.Event()
    outcomes = {}

    original_dumps = json.dumps

    def dumps(obj, *a, **kw):
        # Runs while the registration holds the registry; waiting releases the lock.
        if "slow" in obj:
            entered.set()
            leave.wait(30)
        return original_dumps(obj, *a, **kw)

    def other():
        entered.wait(30)
        for label, action in [("names", reg.names), ("register", lambda: reg.register("x", "", {}, add))]:
            try:
                action()
                outcomes[label] = "ok"
            except RuntimeError as error:
                outcomes[label] = str(error)
        leave.set()

    json.dumps = dumps
    try:
        thread = threading.Thread(target=other)
        thread.start()
        reg.register("slow", "", {"slow": 1}, add)
        thread.join(30)
    finally:
        json.dumps = original_dumps
    assert outcomes == {"names": "Already mutably borrowed", "register": "Already borrowed"}
    assert reg.names() == ["slow"]


def test_a_tool_that_refers_back_to_its_registry_is_collected():
    class Marker:
        pass

    reg = ToolRegistry()
    marker = Marker()

    def tool():
        return (reg, marker)  # the closure keeps the registry alive: a cycle

    reg.register("t", "", {}, tool)
    ref = weakref.ref(marker)
    del reg, tool, marker
    gc.collect()
    assert ref() is None
