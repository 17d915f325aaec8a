# Overwrites bytes of the data of the first message of a type in a
# rosbag2 database, through Python's sqlite3.
#
#   python3 test/rewrite_row.py DB TYPE OFFSET HEXBYTES
import sqlite3
import sys

path, type_name, offset, replacement = sys.argv[1], sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4])
db = sqlite3.connect(path)
row, data = db.execute(
    "SELECT m.id, m.data FROM messages m JOIN topics t ON t.id = m.topic_id "
    "WHERE t.type = ? ORDER BY m.id LIMIT 1", (type_name,)).fetchone()
data = data[:offset] + replacement + data[offset + len(replacement):]
db.execute("UPDATE messages SET data = ? WHERE id = ?", (data, row))
db.commit()
db.close()
