# Copies a rosbag2 database into a WAL-mode one whose rows are all in its
# -wal file, as a recorder killed before a checkpoint leaves it (with its
# -shm file), through Python's sqlite3.
#
# With --checkpointed, the rows are moved into the database and its -wal
# file left empty, as a recorder that closed cleanly under WAL leaves it.
#
#   python3 test/leave_in_wal.py FROM.db3 TO.db3 [--checkpointed]
import os
import sqlite3
import sys

db = sqlite3.connect(sys.argv[2], isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA wal_autocheckpoint=0")
db.execute("ATTACH ? AS src", (sys.argv[1],))
tables = db.execute("SELECT name, sql FROM src.sqlite_master WHERE type = 'table'").fetchall()
for name, sql in tables:
    db.execute(sql)
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
for name, sql in tables:
    db.execute(f"INSERT INTO main.{name} SELECT * FROM src.{name}")
if sys.argv[3:] == ["--checkpointed"]:
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
os._exit(0)  # no close
