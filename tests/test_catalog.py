"""Schema.from_database on live databases: a throwaway PostgreSQL server and
DuckDB files, read from Python and through the sqlglot-main command."""

import json
from urllib.parse import quote

import duckdb
import psycopg2
import pytest
import sqlalchemy

import qarvel_lineage
from qarvel_lineage import CatalogError, Schema

from helpers import expect, lineage_cli, view
from postgres_server import postgres_bindir, postgres_server

ROW_KEYS = ["input", "statement", "position", "column", "target_catalog", "target_db",
            "target_table", "source_catalog", "source_db", "source_table", "source_column",
            "type", "subtype", "reason"]
UNREACHABLE = "postgresql://u:secret@127.0.0.1:1/x"


def cli_row(position, column, db, table):
    """A jsonl row of the command for a column read as it is from db.table."""
    values = ["arg1", 1, position, column, None, None, None, None, db, table, column,
              "DIRECT", "IDENTITY", None]
    return dict(zip(ROW_KEYS, values))


def jsonl(text):
    return [json.loads(line) for line in text.splitlines()]


# --- PostgreSQL ---------------------------------------------------------------------

SHOP_DDL = """
create schema sales;
create schema crm;
create table crm.customers (id integer primary key, name text not null, email varchar(40),
                            score numeric(10, 2), joined timestamp with time zone);
create table crm."Accounts" ("Id" bigint, "OwnerName" text, active boolean);
create table sales.orders (order_id integer, customer_id integer, amount numeric(10, 2),
                           placed date, tags text[]);
create view sales.big_orders as select order_id, amount from sales.orders where amount > 100;
create materialized view sales.totals as
    select customer_id, sum(amount) as total from sales.orders group by customer_id;
"""
CRM = {
    "Accounts": {"Id": "BIGINT", "OwnerName": "TEXT", "active": "BOOLEAN"},
    "customers": {"id": "INTEGER", "name": "TEXT", "email": "VARCHAR(40)",
                  "score": "NUMERIC(10, 2)", "joined": "TIMESTAMP WITH TIME ZONE"},
}
SALES = {
    "big_orders": {"order_id": "INTEGER", "amount": "NUMERIC(10, 2)"},
    "orders": {"order_id": "INTEGER", "customer_id": "INTEGER", "amount": "NUMERIC(10, 2)",
               "placed": "DATE", "tags": "TEXT[]"},
    "totals": {"customer_id": "INTEGER", "total": "NUMERIC"},
}
SHOP_TABLES = [
    (("shop", "crm", "Accounts"), ("Id", "OwnerName", "active")),
    (("shop", "crm", "customers"), ("id", "name", "email", "score", "joined")),
    (("shop", "sales", "big_orders"), ("order_id", "amount")),
    (("shop", "sales", "orders"), ("order_id", "customer_id", "amount", "placed", "tags")),
    (("shop", "sales", "totals"), ("customer_id", "total")),
]


@pytest.fixture(scope="module")
def shop():
    """The unix socket directory of a fresh server holding the database shop."""
    bindir = postgres_bindir()
    if bindir is None:
        pytest.skip("no PostgreSQL server programs (initdb) found")
    with postgres_server(bindir) as (base, _):
        for database, statements in (("postgres", "create database shop"), ("shop", SHOP_DDL)):
            connection = psycopg2.connect(host=base, user="postgres", dbname=database)
            connection.autocommit = True
            with connection.cursor() as cursor:
                cursor.execute(statements)
            connection.close()
        yield base


def shop_url(base):
    return f"postgresql://postgres@/shop?host={base}"


def test_postgres_catalog_from_a_url_an_engine_and_a_connection(shop):
    engine = sqlalchemy.create_engine(shop_url(shop))
    try:
        with engine.connect() as connection:
            read = [Schema.from_database(shop_url(shop)), Schema.from_database(engine),
                    Schema.from_database(connection)]
    finally:
        engine.dispose()
    for schema in read:
        assert schema.mapping == {"shop": {"crm": CRM, "sales": SALES}}
        assert list(schema.tables.items()) == SHOP_TABLES
        assert schema.rules.name == "postgres"


def test_postgres_schemas_chosen_a_missing_one_and_another_dialect(shop):
    assert Schema.from_database(shop_url(shop), schemas=["crm"]).mapping == {"shop": {"crm": CRM}}
    assert Schema.from_database(shop_url(shop), schemas="sales").mapping == {"shop": {"sales": SALES}}
    with pytest.raises(CatalogError) as raised:
        Schema.from_database(shop_url(shop), schemas=["crm", "nope"])
    assert str(raised.value) == (f"postgresql://postgres@/shop?host={quote(shop, safe='')} has no "
                                 "schema named 'nope' (its schemas: crm, public, sales)")
    assert Schema.from_database(shop_url(shop), dialect="duckdb").rules.name == "duckdb"


def test_postgres_catalog_resolves_stars_and_quoted_names(shop):
    schema = Schema.from_database(shop_url(shop))
    sql = "select * from crm.customers"
    by_hand = {"crm": {"customers": {name: "text" for name in CRM["customers"]}}}
    read = qarvel_lineage.analyze(sql, "postgres", schema)
    assert read.columns == qarvel_lineage.analyze(sql, "postgres", by_hand).columns
    assert [column.name for column in read.columns] == ["id", "name", "email", "score", "joined"]
    quoted = qarvel_lineage.analyze('select a."Id", a."OwnerName" from crm."Accounts" as a',
                                    "postgres", schema)
    assert view(quoted) == expect(("Id", "crm.Accounts.Id IDENTITY", ""),
                                  ("OwnerName", "crm.Accounts.OwnerName IDENTITY", ""))
    # Unquoted, the name folds to lower case: no such table is stored.
    folded = qarvel_lineage.analyze("select * from crm.accounts", "postgres", schema)
    assert view(folded) == expect(("*", "", "", "* @crm.accounts IDENTITY: needs a schema"))


def test_postgres_progress_bar_on_request(shop, capsys):
    Schema.from_database(shop_url(shop), progress=True)
    err = capsys.readouterr().err
    assert err.startswith("\rreading the catalog:   0%|") and "| 3/3 [" in err


def test_command_reads_a_postgres_catalog(shop):
    done = lineage_cli("--schema", shop_url(shop), "--format", "jsonl",
                       "select * from crm.customers")
    assert (done.returncode, done.stderr) == (0, "")
    assert jsonl(done.stdout) == [cli_row(n, column, "crm", "customers")
                                  for n, column in enumerate(CRM["customers"], 1)]


def test_unreachable_server_hides_the_password():
    with pytest.raises(CatalogError) as raised:
        Schema.from_database(UNREACHABLE)
    text = str(raised.value)
    assert text.startswith("cannot read the catalog of postgresql://u:***@127.0.0.1:1/x: "
                           "(psycopg2.OperationalError) connection to server at")
    assert "secret" not in text and "\n" not in text
    done = lineage_cli("--schema", UNREACHABLE, "select 1")
    assert (done.returncode, done.stdout) == (2, "")
    last = done.stderr.splitlines()[-1]
    assert last == f"sqlglot-main: error: {text}"
    assert "secret" not in done.stderr


@pytest.mark.parametrize("url, message", [
    ("postgresql+nosuchdriver://u:secret@host/x", "cannot open postgresql+nosuchdriver://u:***@host/x: "
     "Can't load plugin: sqlalchemy.dialects:postgresql.nosuchdriver"),
    ("postgresql://u:secret@h:notaport/x", "cannot open the database: not a SQLAlchemy URL "
     "(dialect+driver://user:password@host/database)"),
])
def test_a_url_that_does_not_open_hides_the_password(url, message):
    with pytest.raises(CatalogError) as raised:
        Schema.from_database(url)
    assert str(raised.value) == message


SECRET = "S3cretXYZ"


@pytest.mark.parametrize("url, shown", [
    (f"postgresql+psycopg2://analyst@127.0.0.1:1/shop?password={SECRET}",
     "postgresql+psycopg2://analyst@127.0.0.1:1/shop?password=***"),
    (f"postgresql://analyst:{SECRET}@127.0.0.1:1/shop?sslpassword={SECRET}&sslmode=require",
     "postgresql://analyst:***@127.0.0.1:1/shop?sslmode=require&sslpassword=***"),
    (f"postgresql://analyst@127.0.0.1:1/shop?options=-c%20password%3D{SECRET}",
     "postgresql://analyst@127.0.0.1:1/shop?options=-c+password%3D***"),
    (f"postgresql://u:{quote('S3cret@XYZ/', safe='')}@127.0.0.1:1/x?application_name=a",
     "postgresql://u:***@127.0.0.1:1/x?application_name=a"),
])
def test_no_secret_a_url_carries_reaches_a_message(url, shown):
    """The server on port 1 is closed: the error repeats the URL, its
    secrets masked, and the command line's error is the same line."""
    with pytest.raises(CatalogError) as raised:
        Schema.from_database(url)
    text = str(raised.value)
    assert text.startswith(f"cannot read the catalog of {shown}: (psycopg2.OperationalError) "
                           "connection to server at \"127.0.0.1\", port 1 failed")
    assert "S3cret" not in text and "\n" not in text
    done = lineage_cli("--schema", url, "select 1")
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines()[-1] == f"sqlglot-main: error: {text}"
    assert "S3cret" not in done.stderr


@pytest.mark.parametrize("url, message", [
    (f"snowflake://u@acct/db?private_key_passphrase={SECRET}&authenticator=jwt",
     "cannot open snowflake://u@acct/db?authenticator=jwt&private_key_passphrase=***: "
     "Can't load plugin: sqlalchemy.dialects:snowflake"),
    (f"postgresql+nosuchdriver://h/x?token={SECRET}&access_token={SECRET}&api_key={SECRET}",
     "cannot open postgresql+nosuchdriver://h/x?access_token=***&api_key=***&token=***: "
     "Can't load plugin: sqlalchemy.dialects:postgresql.nosuchdriver"),
])
def test_tokens_and_key_passphrases_are_masked_when_the_driver_is_missing(url, message):
    with pytest.raises(CatalogError) as raised:
        Schema.from_database(url)
    assert str(raised.value) == message


def test_secrets_are_masked_in_any_text_a_driver_repeats():
    from qarvel_lineage.catalog.database import mask_secrets

    url = f"postgresql://u:{SECRET}@h/x?sslpassword=Other%2FOne"
    assert mask_secrets(f"invalid dsn: password={SECRET} host=h sslpassword='Other/One' x", url) \
        == "invalid dsn: password=*** host=h sslpassword='***' x"
    assert mask_secrets("redirect to https://h/p?X-Amz-Signature=abc123&a=1 failed") == \
        "redirect to https://h/p?X-Amz-Signature=***&a=1 failed"
    assert mask_secrets(f"retrying mysql://u:{SECRET}@h/db") == "retrying mysql://u:***@h/db"


# --- DuckDB -------------------------------------------------------------------------

WAREHOUSE_DDL = """
create schema raw;
create schema mart;
create table raw.events (event_id integer, user_id bigint, payload varchar, seen_at timestamp);
create table mart.daily (day date, total decimal(12, 3), "Label" varchar, ratio double);
create view mart.recent as select event_id, seen_at from raw.events;
"""
WAREHOUSE = {"warehouse": {
    "mart": {"daily": {"day": "DATE", "total": "DECIMAL(12,3)", "Label": "VARCHAR",
                       "ratio": "DOUBLE"},
             "recent": {"event_id": "INTEGER", "seen_at": "TIMESTAMP"}},
    "raw": {"events": {"event_id": "INTEGER", "user_id": "BIGINT", "payload": "VARCHAR",
                       "seen_at": "TIMESTAMP"}},
}}
WAREHOUSE_TABLES = [
    (("warehouse", "mart", "daily"), ("day", "total", "label", "ratio")),
    (("warehouse", "mart", "recent"), ("event_id", "seen_at")),
    (("warehouse", "raw", "events"), ("event_id", "user_id", "payload", "seen_at")),
]


@pytest.fixture
def warehouse(tmp_path):
    path = tmp_path / "warehouse.duckdb"
    with duckdb.connect(str(path)) as connection:
        connection.execute(WAREHOUSE_DDL)
    return path


def test_duckdb_file_read_directly(warehouse):
    with duckdb.connect(str(warehouse), read_only=True) as connection:
        read = [Schema.from_database(str(warehouse)), Schema.from_database(warehouse),
                Schema.from_database(connection)]
    for schema in read:
        assert schema.mapping == WAREHOUSE
        assert list(schema.tables.items()) == WAREHOUSE_TABLES
        assert schema.rules.name == "duckdb"
    assert Schema.from_database(warehouse, schemas=["mart"]).mapping == {
        "warehouse": {"mart": WAREHOUSE["warehouse"]["mart"]}}
    with pytest.raises(CatalogError) as raised:
        Schema.from_database(warehouse, schemas=["nope"])
    assert str(raised.value) == (f"{str(warehouse)!r} has no schema named 'nope' "
                                 "(its schemas: main, mart, raw)")


def test_duckdb_file_through_sqlalchemy(warehouse):
    engine = sqlalchemy.create_engine(f"duckdb:///{warehouse}")
    try:
        read = [Schema.from_database(f"duckdb:///{warehouse}"), Schema.from_database(engine)]
    finally:
        engine.dispose()
    for schema in read:
        # DuckDB's own information_schema, with its own type names.
        assert schema.mapping == WAREHOUSE
        assert list(schema.tables.items()) == WAREHOUSE_TABLES
        assert schema.rules.name == "duckdb"


def test_command_reads_a_duckdb_file(warehouse):
    done = lineage_cli("--schema", warehouse, "--format", "jsonl", "select * from mart.daily")
    assert (done.returncode, done.stderr) == (0, "")
    assert jsonl(done.stdout) == [cli_row(1, "day", "mart", "daily"),
                                  cli_row(2, "total", "mart", "daily"),
                                  cli_row(3, "label", "mart", "daily"),
                                  cli_row(4, "ratio", "mart", "daily")]


# --- what is not a database -----------------------------------------------------------

def test_bad_sources_and_schema_names(tmp_path, warehouse):
    with pytest.raises(TypeError, match=r"^the database must be a SQLAlchemy URL, Engine or "
                                        r"Connection, .* not int$"):
        Schema.from_database(123)
    missing = tmp_path / "absent.duckdb"
    with pytest.raises(CatalogError) as raised:
        Schema.from_database(missing)
    assert str(raised.value) == (f"no database file {str(missing)!r} (a path names a DuckDB "
                                 "file; other databases are named by a SQLAlchemy URL)")
    text = tmp_path / "notes.txt"
    text.write_text("not a database")
    with pytest.raises(CatalogError, match=r"^cannot read the catalog of '.*notes\.txt': IO Error"):
        Schema.from_database(text)
    with pytest.raises(TypeError) as raised:
        Schema.from_database(warehouse, schemas=[1])
    assert str(raised.value) == "schema names must be str, not int"
    with pytest.raises(TypeError) as raised:
        Schema.from_database(warehouse, schemas=5)
    assert str(raised.value) == "schemas must be a schema name or a list of them, not int"
