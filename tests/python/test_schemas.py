"""The JSON Schemas as the build prints them: valid draft-07 documents that accept the sample
project and refuse what the configuration readers refuse."""
import copy
import glob
import json
import os
import re
import subprocess

import jsonschema
import pytest
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELK_BUILD_DIR", os.path.join(ROOT, "build", "release"))
SAMPLE = os.path.join(ROOT, "tests", "fixtures", "sample_project")
KINDS = ("project", "agent", "pipeline", "tool")


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    out = tmp_path_factory.mktemp("schemas")
    program = os.path.join(BUILD, "velk_tests_config")
    subprocess.run(
        [program, "--gtest_filter=SchemaTest.WritesBuiltSchemasWhenAsked"],
        env={**os.environ, "VELK_SCHEMA_OUT": str(out)},
        check=True,
        capture_output=True,
    )
    docs = {}
    for name in KINDS + ("all",):
        with open(out / f"{name}.json", encoding="utf-8") as f:
            docs[name] = json.load(f)
    return docs


def test_every_document_is_a_valid_draft7_schema(built):
    for kind in KINDS:
        jsonschema.Draft7Validator.check_schema(built[kind])
        assert built[kind]["$schema"] == "http://json-schema.org/draft-07/schema#"
        assert built["all"][kind] == built[kind]
    assert list(built["all"]) == ["agent", "pipeline", "project", "tool"]


class CoreLoader(yaml.SafeLoader):
    """YAML read the way the configuration readers read it: only true/false (in their three
    spellings) are booleans; yes, no, on and off are text."""


CoreLoader.yaml_implicit_resolvers = {
    first: [(tag, regexp) for tag, regexp in resolvers if tag != "tag:yaml.org,2002:bool"]
    for first, resolvers in yaml.SafeLoader.yaml_implicit_resolvers.items()
}
CoreLoader.add_implicit_resolver(
    "tag:yaml.org,2002:bool", re.compile(r"^(?:true|True|TRUE|false|False|FALSE)$"), list("tTfF")
)


def load_yaml(path):
    with open(path, encoding="utf-8") as f:
        return yaml.load(f, Loader=CoreLoader)


def sample_files(directory):
    return sorted(glob.glob(os.path.join(SAMPLE, directory, "*.yml")) + glob.glob(os.path.join(SAMPLE, directory, "*.yaml")))


def test_sample_project_validates(built):
    jsonschema.validate(load_yaml(os.path.join(SAMPLE, "project.yml")), built["project"])
    for directory, kind in (("agents", "agent"), ("pipelines", "pipeline"), ("tools", "tool")):
        files = sample_files(directory)
        assert files, f"the sample project has no {directory}"
        for path in files:
            jsonschema.validate(load_yaml(path), built[kind])


def test_refusals(built):
    tools = [load_yaml(p) for p in sample_files("tools")]
    http = next(t for t in tools if t["implementation"]["kind"] == "http")
    no_method = copy.deepcopy(http)
    del no_method["implementation"]["method"]
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(no_method, built["tool"])
    lower = copy.deepcopy(http)
    lower["implementation"]["method"] = "get"
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(lower, built["tool"])
    # Keys the schema does not list are accepted; a wrong type is not.
    project = load_yaml(os.path.join(SAMPLE, "project.yml"))
    jsonschema.validate({**project, "unknown": [1, "a"],
                         "outputs": [{"type": "stdout", "template": "x", "colour": "red"}]}, built["project"])
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate({**project, "defaults": {"timeout_secs": -1}}, built["project"])
    # Entries of the three lists: what their factories refuse.
    telegram = {"type": "telegram", "bot_token": "t", "chat_id": -100, "bind": "127.0.0.1:8088"}
    jsonschema.validate({**project, "approvals": [telegram, {**telegram, "chat_id": "${env.CHAT}"}]},
                        built["project"])
    for key, entry in (("connectors", {"type": "x"}),
                       ("connectors", {"type": "cron", "every_secs": 5}),
                       ("connectors", {"type": "http_inbound", "port": 70000, "extract": {"stream_id": "$.a",
                                                                                         "content": "$.b"}}),
                       ("connectors", {"type": "http_inbound", "port": 1, "auth": {"type": "bearer"},
                                       "extract": {"stream_id": "$.a", "content": "$.b"}}),
                       ("connectors", {"type": "file_read", "path": "a", "mode": "all"}),
                       ("outputs", {"type": "file_append", "template": "x"}),
                       ("outputs", {"type": "http_post", "url": "u", "retry": {"attempts": -1}}),
                       ("approvals", {k: v for k, v in telegram.items() if k != "bot_token"}),
                       ("approvals", {**telegram, "chat_id": "the admins"}),
                       ("approvals", {"type": "console"})):
        with pytest.raises(jsonschema.ValidationError):
            jsonschema.validate({**project, key: [entry]}, built["project"])
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate({"name": "p", "steps": [{"id": "a", "agent": "w"}]}, built["pipeline"])
