"""Schemas read from live databases.

A DuckDB file or connection is read directly, from its information_schema,
in one query.  Every other database goes through SQLAlchemy's inspector,
one query per schema (``get_multi_columns``), so that any dialect
SQLAlchemy knows works.  Names are kept as the database stores them.
"""

from __future__ import annotations

import os
import re
import sys
from typing import Any, Iterable
from urllib.parse import parse_qsl, quote, quote_plus, unquote, urlsplit

__all__ = ["CatalogError", "read_catalog", "mask_secrets", "url_secrets", "is_secret_name",
           "SQLALCHEMY_DIALECTS"]


class CatalogError(Exception):
    """A catalog that could not be read: the database cannot be reached, or
    a schema asked for does not exist."""


# SQLAlchemy's dialect names that sqlglot spells otherwise.
SQLALCHEMY_DIALECTS = {
    "postgresql": "postgres", "mssql": "tsql", "mariadb": "mysql", "awsathena": "athena",
    "databricks": "databricks", "redshift": "redshift", "snowflake": "snowflake",
    "bigquery": "bigquery", "trino": "trino", "presto": "presto", "oracle": "oracle",
    "sqlite": "sqlite", "mysql": "mysql", "duckdb": "duckdb", "clickhouse": "clickhouse",
    "hive": "hive", "teradata": "teradata",
}
# Schemas a database keeps for itself.
_SYSTEM_SCHEMAS = frozenset({"information_schema", "pg_catalog", "pg_toast", "sys", "mysql",
                             "performance_schema", "INFORMATION_SCHEMA"})
# Where the database's own name is a level of names above its schemas
# (SELECT ... FROM db.schema.table).
_CATALOG_LEVEL = frozenset({"postgresql", "snowflake", "mssql", "redshift", "trino", "presto",
                            "databricks"})


def read_catalog(schema_class: type, source: Any, schemas: Any, dialect: Any,
                 progress: bool | None) -> Any:
    wanted = _wanted(schemas)
    duck = _duckdb_source(source)
    default: str | None
    if duck is not None:
        mapping = _read_duckdb(duck, wanted, source)
        default = "duckdb"
    else:
        mapping, default = _read_sqlalchemy(source, wanted, progress)
    return schema_class(mapping, default if dialect is None else dialect, stored=True)


def _wanted(schemas: Any) -> tuple[str, ...] | None:
    if schemas is None:
        return None
    if isinstance(schemas, str):
        return (schemas,)
    try:
        names = tuple(schemas)
    except TypeError:
        raise TypeError(f"schemas must be a schema name or a list of them, not "
                        f"{type(schemas).__name__}") from None
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"schema names must be str, not {type(name).__name__}")
    return names


def _missing(wanted: Iterable[str] | None, found: Iterable[str], where: str) -> None:
    if wanted is None:
        return
    present = set(found)
    absent = [name for name in wanted if name not in present]
    if absent:
        listed = ", ".join(sorted(present)) or "none"
        raise CatalogError(f"{where} has no schema named {absent[0]!r} (its schemas: {listed})")


# The names under which a URL (its query, a DSN, a driver's message) can
# carry a secret: password=, sslpassword=, token=, access_token=, api_key=...
_SECRET_NAME = (r"[a-z0-9_.-]*?(?:password|passwd|pwd|passphrase|token|secret|api_?key|"
                r"access_?key|account_?key|private_?key|credentials?|signature|sig)")
_SECRET_PAIR = re.compile(r"(?i)\b(" + _SECRET_NAME + r")(\s*(?:=|%3D)\s*)(['\"]?)"
                          r"((?:(?!%26)[^&\s;'\",)])+)")
_USERINFO = re.compile(r"(://[^/:@\s]*):([^@\s]*)@")
_SECRET_KEY = re.compile(r"(?i)^" + _SECRET_NAME + r"$")


def mask_secrets(text: str, url: Any = None, secrets: Iterable[str] = ()) -> str:
    """``text`` with every secret a URL can carry replaced by ``***``:
    the password of ``user:password@``, the value of every query or DSN
    pair whose name is a password, token, key or signature, and, when
    ``url`` (the URL given) is known, each of its secret values wherever
    the text repeats them (raw, percent-encoded or decoded), as each of
    ``secrets``."""
    for secret in sorted(url_secrets(url) | set(secrets), key=len, reverse=True):
        for form in {secret, quote(secret, safe=""), quote_plus(secret, safe="")}:
            text = text.replace(form, "***")
    text = _USERINFO.sub(r"\1:***@", text)
    return _SECRET_PAIR.sub(_masked_pair, text)


def _masked_pair(match: re.Match) -> str:
    # A colon that ends the value ends the URL in "cannot open URL: why".
    value = match.group(4)
    end = ":" if value.endswith(":") else ""
    return match.group(1) + match.group(2) + match.group(3) + "***" + end


def is_secret_name(name: str) -> bool:
    """Whether a key or parameter of this name holds a secret (a password,
    token, key, credential or signature)."""
    return bool(_SECRET_KEY.match(name))


def url_secrets(url: Any) -> set[str]:
    """The secret values a URL holds: its password and the values of its
    secret query keys (also when a value holds ``key=value`` pairs)."""
    if url is None:
        return set()
    found: set[str] = set()
    text = str(url) if not isinstance(url, str) else url
    try:
        parts = urlsplit(text)
        password = parts.password
        query = parse_qsl(parts.query, keep_blank_values=True)
    except ValueError:
        password, query = None, []
    if password:
        found.update({password, unquote(password)})
    for key, value in query:
        if _SECRET_KEY.match(key) and value:
            found.add(value)
        for inner in _SECRET_PAIR.finditer(value):
            found.add(inner.group(4))
    return {secret for secret in found if secret and secret != "***"}


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


# --- DuckDB, directly ------------------------------------------------------------------

def _duckdb_source(source: Any) -> Any:
    """A DuckDB connection, or the path of a DuckDB file; None otherwise."""
    if type(source).__module__.split(".")[0] in ("duckdb", "_duckdb") \
            and hasattr(source, "execute"):
        return source
    if isinstance(source, os.PathLike) or (isinstance(source, str) and "://" not in source):
        path = os.fspath(source)
        if not isinstance(path, str):
            raise TypeError("a database path must be a str")
        if not os.path.isfile(path):
            raise CatalogError(f"no database file {path!r} (a path names a DuckDB file; "
                               "other databases are named by a SQLAlchemy URL)")
        return path
    return None


_DUCKDB_COLUMNS = """
select table_catalog, table_schema, table_name, column_name, data_type
from information_schema.columns
where table_catalog not in ('system', 'temp')
  and table_schema not in ('information_schema', 'pg_catalog')
order by table_catalog, table_schema, table_name, ordinal_position
"""


_DUCKDB_SCHEMAS = """
select distinct schema_name from information_schema.schemata
where catalog_name not in ('system', 'temp')
"""


def _duckdb_mapping(rows: list, schemas: list, wanted: tuple[str, ...] | None,
                    where: str) -> dict:
    _missing(wanted, {name for (name,) in schemas}, where)
    mapping: dict[str, dict[str, dict[str, dict[str, str]]]] = {}
    for catalog, schema, table, column, kind in rows:
        if wanted is None or schema in wanted:
            mapping.setdefault(catalog, {}).setdefault(schema, {}).setdefault(table, {})[column] = kind
    return mapping


def _read_duckdb(source: Any, wanted: tuple[str, ...] | None, named: Any) -> dict:
    try:
        import duckdb
    except ImportError:
        raise CatalogError("reading a DuckDB file needs the duckdb package "
                           "(pip install duckdb)") from None
    where = repr(os.fspath(named)) if isinstance(source, str) else "the DuckDB connection"
    try:
        if isinstance(source, str):
            with duckdb.connect(source, read_only=True) as connection:
                rows = connection.execute(_DUCKDB_COLUMNS).fetchall()
                schemas = connection.execute(_DUCKDB_SCHEMAS).fetchall()
        else:
            rows = source.execute(_DUCKDB_COLUMNS).fetchall()
            schemas = source.execute(_DUCKDB_SCHEMAS).fetchall()
    except duckdb.Error as error:
        raise CatalogError(f"cannot read the catalog of {where}: {_first_line(error)}") from error
    return _duckdb_mapping(rows, schemas, wanted, where)


# --- every other database, through SQLAlchemy -----------------------------------------

def _read_sqlalchemy(source: Any, wanted: tuple[str, ...] | None,
                     progress: bool | None) -> tuple[dict, str | None]:
    try:
        import sqlalchemy
        from sqlalchemy.engine.reflection import ObjectKind
    except ImportError:
        raise CatalogError("reading a database catalog needs SQLAlchemy "
                           "(pip install 'qarvel-lineage[catalog]')") from None
    engine = None
    if isinstance(source, str):
        try:
            shown = sqlalchemy.engine.make_url(source).render_as_string(hide_password=True)
        except Exception:  # not even a URL: nothing of it is repeated
            raise CatalogError("cannot open the database: not a SQLAlchemy URL "
                               "(dialect+driver://user:password@host/database)") from None
        try:
            engine = sqlalchemy.create_engine(source)
        except Exception as error:  # a driver that is not installed, a bad port
            raise CatalogError(mask_secrets(f"cannot open {shown}: {_first_line(error)}",
                                            source)) from None
        bind: Any = engine
    elif isinstance(source, (sqlalchemy.engine.Engine, sqlalchemy.engine.Connection)):
        bind = source
    else:
        raise TypeError("the database must be a SQLAlchemy URL, Engine or Connection, a DuckDB "
                        f"connection or the path of a DuckDB file, not {type(source).__name__}")
    url = bind.engine.url
    given = url.render_as_string(hide_password=False)
    where = mask_secrets(url.render_as_string(hide_password=True), given)
    name = bind.dialect.name
    try:
        if name == "duckdb":
            # DuckDB answers its own information_schema in one query, with
            # its own type names, as when the file is read directly.
            with _connection(bind) as connection:
                rows = [tuple(r) for r in connection.exec_driver_sql(_DUCKDB_COLUMNS)]
                schemas = [tuple(r) for r in connection.exec_driver_sql(_DUCKDB_SCHEMAS)]
            return _duckdb_mapping(rows, schemas, wanted, where), "duckdb"
        return _inspected(sqlalchemy.inspect(bind), bind.dialect, url, wanted, where,
                          progress, ObjectKind.ANY), SQLALCHEMY_DIALECTS.get(name)
    except sqlalchemy.exc.SQLAlchemyError as error:
        raise CatalogError(mask_secrets(f"cannot read the catalog of {where}: "
                                        f"{_first_line(error)}", given)) from None
    finally:
        if engine is not None:
            engine.dispose()


def _inspected(inspector: Any, dialect: Any, url: Any, wanted: tuple[str, ...] | None,
               where: str, progress: bool | None, kind: Any) -> dict:
    """The mapping SQLAlchemy's inspector reads, one query per schema."""
    found = [schema for schema in inspector.get_schema_names() if not _is_system(schema)]
    _missing(wanted, found, where)
    catalog = url.database if dialect.name in _CATALOG_LEVEL and url.database else None
    mapping: dict = {}
    for schema in _progress([s for s in found if wanted is None or s in wanted], progress):
        columns = inspector.get_multi_columns(schema=schema, kind=kind)
        tables = {}
        for (_, table), described in sorted(columns.items(), key=lambda item: item[0][1]):
            tables[table] = {column["name"]: _type_text(column["type"], dialect)
                             for column in described}
        if tables:
            (mapping.setdefault(catalog, {}) if catalog else mapping)[schema] = tables
    return mapping


def _connection(bind: Any) -> Any:
    import contextlib

    return bind.connect() if hasattr(bind, "dispose") else contextlib.nullcontext(bind)


def _is_system(schema: str) -> bool:
    """A schema the database keeps for itself."""
    return schema in _SYSTEM_SCHEMAS or schema.startswith(("pg_temp", "pg_toast"))


def _type_text(kind: Any, dialect: Any) -> str:
    try:
        return str(kind.compile(dialect=dialect))
    except Exception:  # a type the dialect cannot spell
        return type(kind).__name__.upper()


def _progress(items: list, shown: bool | None) -> Any:
    if shown is None:
        shown = len(items) > 1 and getattr(sys.stderr, "isatty", lambda: False)()
    if not shown:
        return items
    from tqdm import tqdm

    return tqdm(items, desc="reading the catalog", unit="schema", file=sys.stderr)
