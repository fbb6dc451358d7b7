"""Python tools found in a project's tools/*.py: which files run, in which order, in which
module, what a failing file gives, and the schema inferred from each callable."""

import json
import sys
import textwrap
from typing import Dict, List, Optional, Union

import pytest

from conftest import run_python

hooks = pytest.importorskip("_velk_discovery_hooks")


def project(tmp_path, files):
    tools = tmp_path / "tools"
    tools.mkdir(exist_ok=True)
    for name, text in files.items():
        path = tools / name
        if text is None:
            path.mkdir()
        else:
            path.write_text(textwrap.dedent(text))
    return str(tmp_path)


def tool(name, body="return 1"):
    return f"def {name}():\n    {body}\n{name}._velk_tool = True\n"


def names(root, release=True):
    tools, _ = hooks.scan(root, release)
    return [t["name"] for t in tools]


def test_no_tools_directory_or_a_tools_file(tmp_path):
    assert hooks.scan(str(tmp_path)) == ([], [])
    (tmp_path / "tools").write_text("not a directory")
    assert hooks.scan(str(tmp_path)) == ([], [])


def test_which_files_run_and_their_order(tmp_path):
    root = project(tmp_path, {
        "b.py": tool("from_b"),
        "Alpha.py": tool("from_upper"),
        "alpha.py": tool("from_lower"),
        ".py": tool("hidden"),
        "upper.PY": tool("upper_ext"),
        "other.py.txt": tool("other_ext"),
    })
    assert names(root) == ["from_upper", "from_lower", "from_b"]
    # With the interpreter lock held by the caller the scan nests its lock and gives the same.
    assert names(root, release=False) == ["from_upper", "from_lower", "from_b"]


def test_a_failing_file_gives_none_of_its_tools(tmp_path):
    root = project(tmp_path, {
        "a_ok.py": tool("fine"),
        "broken.py": "def oops(:\n",
        "half.py": tool("first") + tool("second") + "second._velk_tool_name = 5\n",
        "intflag.py": "def f():\n    pass\nf._velk_tool = 1\n",
        "raises.py": tool("before") + "raise RuntimeError('at import')\n",
        "badapproval.py": tool("gated") + "gated._velk_tool_requires_approval = 'yes'\n",
        "badhint.py": "def h(x: 'Missing'):\n    pass\nh._velk_tool = True\n",
        "dir.py": None,
        "z_ok.py": tool("also_fine"),
    })
    tools, failures = hooks.scan(root)
    assert [t["name"] for t in tools] == ["fine", "also_fine"]
    reasons = {f.rsplit("/", 1)[1]: text for f, text in failures}
    assert reasons["broken.py"].startswith("import: SyntaxError")
    assert reasons["half.py"].startswith("_velk_tool_name: ")
    assert reasons["intflag.py"] == "'int' object cannot be converted to 'PyBool'"
    assert reasons["raises.py"] == "import: RuntimeError: at import"
    assert reasons["badapproval.py"].startswith("_velk_tool_requires_approval: ")
    assert reasons["badhint.py"].startswith("introspect: NameError")
    assert reasons["dir.py"].startswith("read: ")
    assert set(reasons) == {"broken.py", "half.py", "intflag.py", "raises.py", "badapproval.py",
                            "badhint.py", "dir.py"}


def test_markers_and_options(tmp_path):
    root = project(tmp_path, {"opts.py": """
        def plain(city: str):
            '''  Weather for a city.  
            More text.'''
        plain._velk_tool = True

        def named():
            pass
        named._velk_tool = True
        named._velk_tool_name = "renamed"
        named._velk_tool_description = "given"
        named._velk_tool_intention = "custom_intent"
        named._velk_tool_requires_approval = True

        def off():
            pass
        off._velk_tool = False

        alias = plain   # bound twice: discovered twice, under its __name__ both times
    """})
    tools, failures = hooks.scan(root)
    assert failures == []
    by_order = [(t["name"], t["description"], t["intention"], t["requires_approval"]) for t in tools]
    assert by_order == [
        ("plain", "Weather for a city.", None, None),
        ("renamed", "given", "custom_intent", True),
        ("plain", "Weather for a city.", None, None),
    ]
    assert tools[0]["source"].endswith("/tools/opts.py")


def test_a_second_scan_reuses_the_module_it_made(tmp_path):
    root = project(tmp_path, {"counter_tool_mod.py": """
        import sys
        runs = globals().get("runs", 0) + 1
        def counted():
            return runs
        counted._velk_tool = True
        counted._velk_tool_description = str(runs)
    """})
    first, _ = hooks.scan(root)
    second, _ = hooks.scan(root)
    assert (first[0]["description"], second[0]["description"]) == ("1", "2")
    assert sys.modules["counter_tool_mod"].runs == 2


def test_files_named_like_interpreter_modules_leave_them_untouched(tmp_path):
    # A fresh interpreter, so that asyncio is not imported before the scan.
    root = project(tmp_path, {
        "json.py": tool("json_tool") + "dumps = None\n",
        "asyncio.py": tool("asyncio_tool") + "run = None\n",
        "utils.py": tool("first_utils"),
    })
    other = tmp_path / "other"
    other.mkdir()
    project(other, {"utils.py": tool("second_utils")})
    done = run_python("""
        import sys, json
        import _velk_discovery_hooks as hooks
        had_asyncio = "asyncio" in sys.modules
        tools, failures = hooks.scan(sys.argv[1])
        assert failures == [], failures
        print(sorted(t["name"] for t in tools))
        assert sys.modules["json"] is json and json.dumps({"a": 1}) == '{"a": 1}'
        assert not hasattr(json, "json_tool")
        import asyncio
        assert asyncio.run is not None and not hasattr(asyncio, "asyncio_tool")
        assert asyncio.run(asyncio.sleep(0, "ok")) == "ok"
        other, _ = hooks.scan(sys.argv[2])
        print([t["name"] for t in other])
        print(not hasattr(sys.modules.get("utils"), "second_utils"))
    """, root, str(other))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["['asyncio_tool', 'first_utils', 'json_tool']",
                                        "['second_utils']", "True"]


# ---- inference

def with_defaults(a: int, b: str = "x", c=None, *args, **kwargs):
    pass


async def coroutine_function(x: float):
    """
    Starts with a line break."""


def returns_coroutine():
    return coroutine_function(1.0)


class Weird(int):
    pass


def test_inferred_schema():
    name, description, parameters, is_async = hooks.infer(with_defaults)
    assert (name, description, is_async) == ("with_defaults", "", False)
    assert parameters == ('{"properties":{"a":{"type":"integer"},"args":{"type":"string"},'
                          '"b":{"type":"string"},"c":{"type":"string"},"kwargs":{"type":"string"}},'
                          '"required":["a","args","kwargs"],"type":"object"}')
    assert hooks.infer(coroutine_function)[1] == ""
    assert hooks.infer(coroutine_function)[3] is True
    assert hooks.infer(returns_coroutine)[3] is False


def test_unresolvable_hint_fails_the_inference():
    def bad(x: "Nowhere"):  # noqa: F821
        pass
    with pytest.raises(NameError):
        hooks.infer(bad)


@pytest.mark.parametrize("annotation, fragment", [
    (str, {"type": "string"}),
    (int, {"type": "integer"}),
    (float, {"type": "number"}),
    (bool, {"type": "boolean"}),
    (Weird, {"type": "string"}),
    (Optional[int], {"type": "integer"}),
    (Union[None, bool], {"type": "boolean"}),
    (Union[str, int], {"type": "string"}),
    (int | None, {"type": "string"}),
    (list[list[int]], {"type": "array", "items": {"type": "array", "items": {"type": "integer"}}}),
    (List, {"type": "array", "items": {}}),
    (List[float], {"type": "array", "items": {"type": "number"}}),
    (Dict[str, int], {"type": "object"}),
    (dict[str, int], {"type": "object"}),
    (list, {"type": "array"}),
    (dict, {"type": "object"}),
    (tuple[int, int], {"type": "string"}),
    (set[int], {"type": "string"}),
])
def test_annotation_fragments(annotation, fragment):
    assert json.loads(hooks.annotation(annotation)) == fragment


# ---- end to end

def test_an_agent_runs_a_python_tool_by_its_name(tmp_path, fake_model_server):
    (tmp_path / "project.yml").write_text(
        f"name: p\nllm:\n  provider: openai\n  model: m\n  base_url: {fake_model_server.url}/v1\n")
    (tmp_path / "agents").mkdir()
    (tmp_path / "agents" / "a.yml").write_text(
        "name: a\nmodel: m\nsystem_prompt: s\ntools: [shout]\n")
    (tmp_path / "pipelines").mkdir()
    (tmp_path / "pipelines" / "go.yml").write_text(
        "name: go\nsteps:\n  - id: only\n    agent: a\n    task: \"shout ${inputs.word}\"\n")
    project(tmp_path, {
        "loud.py": """
            async def shout(word: str) -> str:
                '''Says a word loudly.'''
                return word.upper() + "!"
            shout._velk_tool = True
        """,
        "json.py": tool("unused"),
    })
    fake_model_server.script([
        {"openai": {"content": None,
                    "tool_calls": [{"id": "c1", "name": "shout", "arguments": '{"word": "hey"}'}]}},
        {"openai": {"content": "all done"}},
    ])
    success, output, error = hooks.run(str(tmp_path), "go", '{"word": "hey"}')
    assert (success, output, error) == (True, "all done", None)
    first, second = [json.loads(r["body"]) for r in fake_model_server.requests()]
    offered = {t["function"]["name"]: t["function"] for t in first["tools"]}
    assert offered["shout"]["description"] == "Says a word loudly."
    assert offered["shout"]["parameters"] == {
        "properties": {"word": {"type": "string"}}, "required": ["word"], "type": "object"}
    tool_messages = [m for m in second["messages"] if m["role"] == "tool"]
    assert [m["content"] for m in tool_messages] == ["HEY!"]
    assert json.dumps({"still": "json"}) == '{"still": "json"}'


def test_an_agent_tool_no_file_defines_fails_the_build(tmp_path):
    (tmp_path / "project.yml").write_text("name: p\nllm:\n  provider: openai\n  model: m\n")
    (tmp_path / "agents").mkdir()
    (tmp_path / "agents" / "a.yml").write_text("name: a\nmodel: m\nsystem_prompt: s\ntools: [nope]\n")
    project(tmp_path, {"loud.py": tool("shout")})
    assert hooks.run(str(tmp_path), "go", "{}") == (
        False, None,
        "validation error in agents/a.yml: agent `a` references unknown tool `nope`")
