"""`--format openlineage --emit`: the events sent through openlineage-python's
own transports and configuration (OPENLINEAGE_URL, openlineage.yml; HTTP,
file, console), to receivers on 127.0.0.1 that take them, refuse them,
hang or are down: one line per failed send, no secret of the transport's
configuration in any line, nothing lost silently."""

import json
import os
import uuid

import pytest
import yaml

from helpers import TUVA, lineage_cli
from receiver import Receiver, down

SCRIPT = """create table mart.big as select id, amount from sales.orders where amount > 100;
insert into mart.vip (customer_id, spent)
select customer_id, sum(amount) from mart.big group by customer_id;
"""
QUERY = "select c.name from crm.customers c join sales.orders o on o.customer_id = c.id"
SECRETS = ("hunter2pass", "tok123secret", "key456secret", "hdr789secret")


def run(tmp_path, *args, config=None, env=None, emit=True):
    """The command in ``tmp_path`` (its working folder and HOME: no other
    openlineage.yml is found), no OPENLINEAGE variable but ``env``'s."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("OPENLINEAGE")}
    environment.update(HOME=str(tmp_path), **(env or {}))
    if config is not None:
        (tmp_path / "openlineage.yml").write_text(yaml.safe_dump(config), encoding="utf-8")
    flags = ["--format", "openlineage", *(["--emit"] if emit else [])]
    return lineage_cli(*flags, *args, cwd=tmp_path, env=environment, timeout=300)


def lines(text):
    return [json.loads(line) for line in text.splitlines()]


def datasets(event):
    return [{key: d[key] for key in ("namespace", "name", "facets")} for d in event["outputs"]]


def test_events_reach_an_http_receiver_as_the_format_prints_them(tmp_path):
    (tmp_path / "etl.sql").write_text(SCRIPT, encoding="utf-8")
    printed = run(tmp_path, "etl.sql", QUERY, "--namespace", "warehouse", emit=False)
    assert (printed.returncode, printed.stderr) == (0, "")
    with Receiver() as receiver:
        done = run(tmp_path, "etl.sql", QUERY, "--namespace", "warehouse",
                   env={"OPENLINEAGE_URL": receiver.url})
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert [path for path, _ in receiver.requests] == ["/api/v1/lineage"] * 2
    script, query = receiver.bodies
    # One COMPLETE event per input: its job is the input, its outputs the
    # datasets --format openlineage prints, its inputs the tables it reads.
    assert [datasets(script), datasets(query)] == [lines(printed.stdout)[:2],
                                                   lines(printed.stdout)[2:]]
    assert [d["name"] for d in script["outputs"]] == ["mart.big", "mart.vip"]
    for event, job, read in ((script, "etl.sql", ["sales.orders", "mart.big"]),
                             (query, "arg2", ["crm.customers", "sales.orders"])):
        assert (event["eventType"], event["job"]["namespace"], event["job"]["name"]) == \
            ("COMPLETE", "warehouse", job)
        assert [(d["namespace"], d["name"]) for d in event["inputs"]] == \
            [("warehouse", name) for name in read]
        assert event["producer"] == "https://pypi.org/project/sqlglot-main/"
        assert event["schemaURL"] == "https://openlineage.io/spec/2-0-2/OpenLineage.json#/$defs/RunEvent"
        assert uuid.UUID(event["run"]["runId"])
    assert script["run"]["runId"] != query["run"]["runId"]


def test_file_and_console_transports_from_openlineage_yml(tmp_path):
    events = tmp_path / "events.jsonl"
    done = run(tmp_path, SCRIPT, config={"transport": {"type": "file",
                                                       "log_file_path": str(events),
                                                       "append": True}})
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    (written,) = lines(events.read_text(encoding="utf-8"))
    printed = run(tmp_path, SCRIPT, emit=False)
    assert datasets(written) == lines(printed.stdout)
    # The console transport writes each event on standard output.
    (tmp_path / "openlineage.yml").unlink()
    other = tmp_path / "elsewhere.yml"
    other.write_text(yaml.safe_dump({"transport": {"type": "console"}}), encoding="utf-8")
    done = run(tmp_path, SCRIPT, QUERY, env={"OPENLINEAGE_CONFIG": str(other)})
    assert (done.returncode, done.stderr) == (0, "")
    shown = lines(done.stdout)
    assert [event["job"]["name"] for event in shown] == ["arg1", "arg2"]
    assert datasets(shown[0]) == datasets(written)


@pytest.mark.skipif(not (TUVA / "manifest.json").is_file(), reason="the Tuva project is not here")
def test_a_dbt_projects_models_are_one_event_each(tmp_path):
    args = ("--dbt", str(TUVA), "--select", "+core__condition")
    printed = run(tmp_path, *args, emit=False)
    assert printed.returncode == 0, printed.stderr
    jobs = lines(printed.stdout)
    with Receiver() as receiver:
        done = run(tmp_path, *args, env={"OPENLINEAGE_URL": receiver.url})
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert len(receiver.bodies) == len(jobs) > 3
    for event, job in zip(receiver.bodies, jobs):
        assert event["job"]["name"] == job["job"]["name"]
        (sent,), (printed,) = event["outputs"], job["outputs"]
        assert (sent["name"], sent["facets"]["columnLineage"]) == \
            (printed["name"], printed["facets"]["columnLineage"])
        # The schema facet is the client's class (spec 1-2-0), with the same fields.
        assert [(f["name"], f.get("type")) for f in sent["facets"]["schema"]["fields"]] == \
            [(f["name"], f.get("type")) for f in printed["facets"]["schema"]["fields"]]
        assert [{"namespace": d["namespace"], "name": d["name"]} for d in event["inputs"]] == \
            job["inputs"]


def _secret_config(url):
    """An HTTP transport whose URL, endpoint, key and header hold secrets."""
    host = url.removeprefix("http://")
    return {"transport": {
        "type": "http", "url": f"http://analyst:hunter2pass@{host}",
        "endpoint": "api/v1/lineage?token=tok123secret", "timeout": 1,
        "retry": {"total": 0, "status_forcelist": []},
        "auth": {"type": "api_key", "apiKey": "key456secret"},
        "custom_headers": {"X-Api-Secret": "hdr789secret"}}}


@pytest.mark.parametrize("mode, why", [
    ("refuse", "the receiver answered HTTP 503 Service Unavailable"),
    ("hang", "no answer in time"),
    ("down", "connection refused"),
])
def test_each_failed_send_is_one_line_without_secrets(tmp_path, mode, why):
    inputs = [f"insert into t{n} select a from s" for n in range(1, 6)]
    if mode == "down":
        with down() as port:
            done = run(tmp_path, *inputs, config=_secret_config(f"http://127.0.0.1:{port}"))
        requests = []
    else:
        with Receiver(mode) as receiver:
            done = run(tmp_path, *inputs, config=_secret_config(receiver.url))
        requests = receiver.requests
    assert (done.returncode, done.stdout) == (1, "")
    # Three sends in a row failed: the last two events are not tried, and said so.
    assert done.stderr.splitlines() == [
        f"sqlglot-main: cannot send the event of arg{n} (COMPLETE): {why}" for n in (1, 2, 3)
    ] + ["sqlglot-main: not sent: 2 events more (3 sends in a row failed)"]
    assert not any(secret in done.stderr for secret in SECRETS)
    if mode != "down":
        # The secrets went where they belong: the request's URL and headers.
        assert len(requests) == 3
        path, headers = requests[0]
        assert path == "/api/v1/lineage?token=tok123secret"
        assert "Authorization" in headers
        assert headers["X-Api-Secret"] == "hdr789secret"


def _secret_env(url):
    """The same transport in the client's OPENLINEAGE__ variables."""
    host = url.removeprefix("http://")
    return {"OPENLINEAGE__TRANSPORT__TYPE": "http",
            "OPENLINEAGE__TRANSPORT__URL": f"http://analyst:hunter2pass@{host}",
            "OPENLINEAGE__TRANSPORT__ENDPOINT": "api/v1/lineage?token=tok123secret",
            "OPENLINEAGE__TRANSPORT__TIMEOUT": "1",
            "OPENLINEAGE__TRANSPORT__RETRY": json.dumps({"total": 0, "status_forcelist": []}),
            "OPENLINEAGE__TRANSPORT__AUTH": json.dumps({"type": "api_key", "apiKey": "key456secret"}),
            "OPENLINEAGE__TRANSPORT__CUSTOM_HEADERS__X_API_SECRET": "hdr789secret"}


@pytest.mark.parametrize("mode, why", [
    ("refuse", "the receiver answered HTTP 503 Service Unavailable"),
    ("hang", "no answer in time"),
])
def test_secrets_in_the_clients_variables_are_never_printed(tmp_path, mode, why):
    with Receiver(mode) as receiver:
        done = run(tmp_path, "insert into t1 select a from s", env=_secret_env(receiver.url))
    assert (done.returncode, done.stdout, done.stderr.splitlines()) == (
        1, "", [f"sqlglot-main: cannot send the event of arg1 (COMPLETE): {why}"])
    (path, headers), = receiver.requests
    assert path == "/api/v1/lineage?token=tok123secret"
    # (requests puts the URL's user and password in Authorization)
    assert headers["Authorization"].startswith("Basic ")
    assert headers["x_api_secret"] == "hdr789secret"
    assert not any(secret in done.stderr for secret in SECRETS)


def test_openlineage_url_and_api_key_down_receiver(tmp_path):
    """OPENLINEAGE_URL with a password and a token, OPENLINEAGE_API_KEY, the
    client's default retries (a few seconds against a closed port)."""
    with down() as port:
        done = run(tmp_path, "insert into t1 select a from s", env={
            "OPENLINEAGE_URL": f"http://analyst:hunter2pass@127.0.0.1:{port}",
            "OPENLINEAGE_ENDPOINT": "api/v1/lineage?token=tok123secret",
            "OPENLINEAGE_API_KEY": "key456secret"})
    assert (done.returncode, done.stdout, done.stderr.splitlines()) == (
        1, "", ["sqlglot-main: cannot send the event of arg1 (COMPLETE): connection refused"])


def test_a_receiver_that_recovers_gets_every_event_after(tmp_path):
    inputs = [f"insert into t{n} select a from s" for n in range(1, 4)]
    with Receiver("refuse") as receiver:
        config = _secret_config(receiver.url)
        first = run(tmp_path, inputs[0], config=config)
        receiver.mode = "accept"
        second = run(tmp_path, *inputs, config=config)
    assert (first.returncode, first.stderr.splitlines()) == (1, [
        "sqlglot-main: cannot send the event of arg1 (COMPLETE): the receiver answered HTTP 503 "
        "Service Unavailable"])
    assert (second.returncode, second.stderr) == (0, "")
    assert [body["outputs"][0]["name"] for body in receiver.bodies] == ["t1", "t2", "t3"]


@pytest.mark.parametrize("args, config, env, message", [
    ((), None, {}, "--emit needs an OpenLineage transport: set OPENLINEAGE_URL, or describe one in "
                   "openlineage.yml (in this folder, or where OPENLINEAGE_CONFIG says)"),
    ((), None, {"OPENLINEAGE_CONFIG": "missing.yml"},
     "OPENLINEAGE_CONFIG names missing.yml, which is not a readable file"),
    ((), "transport: [unclosed", {}, None),
    ((), {"transport": {"type": "http", "url": "http//analyst:hunter2pass@host"}}, {},
     "the OpenLineage configuration is wrong: ValueError: Need valid url for "
     "OpenLineageClient, passed http//analyst:***@host"),
    (("--upstream", "t.a"), None, {"OPENLINEAGE_URL": "http://127.0.0.1:1"},
     "--emit sends the lineage of the inputs: not with --graph, --upstream, --downstream or "
     "--summary"),
])
def test_what_cannot_be_sent_is_a_usage_error(tmp_path, args, config, env, message):
    if isinstance(config, str):
        (tmp_path / "openlineage.yml").write_text(config, encoding="utf-8")
        config = None
        message = (f"{tmp_path / 'openlineage.yml'}: not a readable YAML file (while parsing a "
                   "flow sequence)")
    done = run(tmp_path, "insert into t select a from s", *args, config=config, env=env)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines()[-1] == f"sqlglot-main: error: {message}"
    assert "hunter2pass" not in done.stderr


def test_emit_needs_the_openlineage_format_and_honours_openlineage_disabled(tmp_path):
    done = lineage_cli("--emit", "select 1")
    assert (done.returncode, done.stderr.splitlines()[-1]) == (
        2, "sqlglot-main: error: --emit sends OpenLineage events: give --format openlineage")
    done = run(tmp_path, "insert into t select a from s", "insert into u select b from s",
               env={"OPENLINEAGE_DISABLED": "true"})
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "", "sqlglot-main: OPENLINEAGE_DISABLED is true: 2 events not sent\n")
