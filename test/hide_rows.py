# Damages a key in an interior page of a rosbag2 database's messages table,
# as a flipped byte would: the first cell's key, the highest row id of its
# left child, becomes 0 in as many bytes. A search by id then passes that
# child by, and its rows are hidden with no error from SQLite; walking the
# pages, PRAGMA integrity_check finds the key out of order.
#
#   python3 test/hide_rows.py IN.db3 OUT.db3
import sqlite3
import sys

source, target = sys.argv[1], sys.argv[2]
data = bytearray(open(source, "rb").read())
page_size = int.from_bytes(data[16:18], "big")
root = sqlite3.connect(source).execute(
    "SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = 'messages'").fetchone()[0]
at = (root - 1) * page_size + (100 if root == 1 else 0)
if data[at] != 0x05:
    sys.exit("the messages table has no interior page")
cell = int.from_bytes(data[at + 12:at + 14], "big") + (root - 1) * page_size
key = cell + 4
while data[key] & 0x80:
    data[key] = 0x80
    key += 1
data[key] = 0
open(target, "wb").write(data)
db = sqlite3.connect(target)
problems = db.execute("PRAGMA integrity_check").fetchall()
if problems == [("ok",)]:
    sys.exit("integrity_check finds no damage")
hidden = db.execute("SELECT count(*) FROM messages").fetchone()[0] - db.execute(
    "SELECT count(*) FROM messages WHERE id BETWEEN 1 AND 9223372036854775807").fetchone()[0]
print(hidden)
